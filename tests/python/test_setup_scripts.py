"""scripts/deps.sh on a machine that lacks Debian packages: root installs them with apt-get itself, another user
goes through sudo, and a user without sudo is stopped before anything runs and told what to run as root.

The script runs with a PATH of stand-ins: dpkg reports every package missing, id gives the user, apt-get and sudo
log their calls (apt-get then fails, which ends the script before it touches any virtual environment)."""
import os
import pathlib
import shutil
import subprocess

import pytest

DEPS = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "deps.sh"


def _stand_in(bin_dir, name, body):
    path = bin_dir / name
    path.write_text("#!" + shutil.which("sh") + "\n" + body)
    path.chmod(0o755)


def run_deps(tmp_path, uid, with_sudo):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    log = tmp_path / "calls.log"
    for tool in ("dirname", "nproc"):
        os.symlink(shutil.which(tool), bin_dir / tool)
    _stand_in(bin_dir, "dpkg", "exit 1\n")
    _stand_in(bin_dir, "id", f"echo {uid}\n")
    _stand_in(bin_dir, "apt-get", f'echo "apt-get $*" >> "{log}"\nexit 3\n')
    if with_sudo:
        _stand_in(bin_dir, "sudo", f'echo "sudo $*" >> "{log}"\nexec "$@"\n')
    done = subprocess.run([shutil.which("bash"), str(DEPS)], env={"PATH": str(bin_dir)}, capture_output=True,
                          text=True, timeout=60)
    calls = log.read_text().splitlines() if log.exists() else []
    return done, calls


@pytest.mark.parametrize("uid, with_sudo, first_calls", [
    (0, False, ["apt-get update -qq"]),
    (1000, True, ["sudo apt-get update -qq", "apt-get update -qq"]),
])
def test_missing_packages_are_installed_as_root_or_through_sudo(tmp_path, uid, with_sudo, first_calls):
    done, calls = run_deps(tmp_path, uid, with_sudo)
    assert done.returncode == 3, done.stderr
    assert calls == first_calls
    assert "deps: installing apt packages: build-essential cmake" in done.stdout


def test_without_sudo_a_user_is_told_the_command_to_run_as_root(tmp_path):
    done, calls = run_deps(tmp_path, 1000, with_sudo=False)
    assert done.returncode == 1
    assert calls == []  # nothing was attempted
    assert "command not found" not in done.stderr
    lines = done.stderr.splitlines()
    assert lines[1] == "deps: installing them needs root, and sudo is not installed. Run as root:"
    command = lines[2].strip()
    assert command.startswith("apt-get update && apt-get install -y build-essential cmake ninja-build ")
    # Every package the script found missing is in the command, and nothing else.
    missing = lines[0].removeprefix("deps: these Debian packages are missing: ").split()
    assert command.split("install -y ")[1].split() == missing
    assert {"libyaml-cpp-dev", "libeigen3-dev", "python3-venv"} <= set(missing)


def test_a_failing_install_shows_apt_errors(tmp_path):
    # The package lists load, then the install fails: apt's own error must reach the user, not only the exit code.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for tool in ("dirname", "nproc", "grep", "sed"):
        os.symlink(shutil.which(tool), bin_dir / tool)
    _stand_in(bin_dir, "dpkg", "exit 1\n")
    _stand_in(bin_dir, "id", "echo 0\n")
    _stand_in(bin_dir, "apt-get", 'case "$*" in update*) exit 0;; esac\n'
                                  'echo "Get:1 http://deb.debian.org cmake"\n'
                                  'echo "E: Unable to locate package libyaml-cpp-dev" >&2\nexit 100\n')
    done = subprocess.run([shutil.which("bash"), str(DEPS)], env={"PATH": str(bin_dir)}, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 100
    assert "E: Unable to locate package libyaml-cpp-dev" in done.stdout + done.stderr
    assert "Get:1 http://deb.debian.org cmake" in done.stdout
