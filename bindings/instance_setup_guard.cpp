// A bound instance is set up once and keeps its class. Its native value and holder sit in the library's per-instance
// layout, which only the class that built them can read or free; the library itself guards neither rule:
// - a second __init__ (or an enum's __setstate__) on a live instance is skipped without a word;
// - an __init__ whose argument conversion runs Python code that sets up the same instance first writes a second
//   value over the first, and freeing the instance then aborts the process;
// - __class__ may be assigned any class of the same size, and the value is then read as another type;
// - pickle protocols 0 and 1 rebuild through the library's common base class, which cannot make an instance and
//   aborts the process.
// Each class of the module gets members that refuse these with TypeError, or pickle as protocol 2 does.
#include <pybind11/pybind11.h>

#include <cstring>
#include <exception>
#include <new>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bindings/kernel_bindings.hpp"

namespace py = pybind11;
namespace pyd = pybind11::detail;

namespace tarvex_kernel_bindings {

namespace {

constexpr const char* kSetupCapsule = "tarvex.checked_setup";

// One per wrapped constructor: the library's function and the class whose value it builds.
struct CheckedSetup {
    PyMethodDef def{};
    std::string name;
    std::string doc;
    py::object original;
    PyTypeObject* cls = nullptr;
    pyd::type_info* tinfo = nullptr;
};

bool holds_value(const pyd::value_and_holder& v_h) {
    return v_h.value_ptr() != nullptr || v_h.holder_constructed() || v_h.instance_registered();
}

std::string qualified(const CheckedSetup& f) { return fmt::format("{}.{}", f.cls->tp_name, f.name); }

// Moves the value, holder, registration and kept-alive arguments that `from` got from the constructor to `to`.
// The module's holders are std::unique_ptr and std::shared_ptr, which move by their bytes.
void move_value(pyd::instance* from, pyd::instance* to, const pyd::type_info* tinfo) {
    pyd::value_and_holder src = from->get_value_and_holder(tinfo, true);
    pyd::value_and_holder dst = to->get_value_and_holder(tinfo, true);
    void* value = src.value_ptr();
    pyd::deregister_instance(from, value, tinfo);
    src.set_instance_registered(false);
    std::memcpy(static_cast<void*>(dst.vh + 1), static_cast<const void*>(src.vh + 1),
                tinfo->holder_size_in_ptrs * sizeof(void*));
    dst.value_ptr() = value;
    dst.set_holder_constructed(true);
    src.set_holder_constructed(false);
    src.value_ptr() = nullptr;
    pyd::register_instance(to, value, tinfo);
    dst.set_instance_registered(true);
    if (from->has_patients) {
        const auto* from_key = reinterpret_cast<const PyObject*>(from);
        auto* to_key = reinterpret_cast<const PyObject*>(to);
        pyd::with_internals([&](pyd::internals& internals) {
            auto node = internals.patients.extract(from_key);
            if (node.empty()) return;
            auto& kept = internals.patients[to_key];
            kept.insert(kept.end(), node.mapped().begin(), node.mapped().end());
        });
        from->has_patients = false;
        to->has_patients = true;
    }
}

bool converts_without_python_code(PyObject* const* args, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* a = args[i];
        if (a != Py_None && !PyBool_Check(a) && !PyLong_CheckExact(a) && !PyFloat_CheckExact(a) &&
            !PyUnicode_CheckExact(a))
            return false;
    }
    return true;
}

// Native exceptions must not cross the interpreter's C callbacks: they become Python errors here.
template <class F>
auto translated(F&& body, decltype(body()) failed) -> decltype(body()) {
    try {
        return body();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return failed;
}

PyObject* set_up(const CheckedSetup* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto* self = reinterpret_cast<pyd::instance*>(args[0]);
    if (holds_value(self->get_value_and_holder(f->tinfo, true))) {
        PyErr_SetString(PyExc_TypeError,
                        fmt::format("{}: this object is already initialised; make a new one", qualified(*f)).c_str());
        return nullptr;
    }
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    // Arguments that convert without running Python code (the common case, and the one schedules call per step):
    // the constructor builds in place. The collector stays paused so that no finaliser runs either.
    if (converts_without_python_code(args + 1, nargs - 1 + nkw)) {
        const int collecting = PyGC_Disable();
        PyObject* result = PyObject_Vectorcall(f->original.ptr(), args, static_cast<std::size_t>(nargs), kwnames);
        if (collecting) PyGC_Enable();
        return result;
    }
    // Converting an argument can run Python code that sets up this same instance. The constructor therefore
    // builds into a fresh instance of the bound class, and the value moves over only if this one is still empty.
    const auto fresh = py::reinterpret_steal<py::object>(pyd::make_new_instance(f->cls));
    if (!fresh) return nullptr;
    std::vector<PyObject*> call(args, args + nargs + nkw);
    call[0] = fresh.ptr();
    PyObject* result = PyObject_Vectorcall(f->original.ptr(), call.data(), static_cast<std::size_t>(nargs), kwnames);
    const bool failed = result == nullptr;
    Py_XDECREF(result);
    // Set up meanwhile: that comes first, whether or not this call failed for a reason of its own.
    if (holds_value(self->get_value_and_holder(f->tinfo, true))) {
        const std::string message = fmt::format(
            "{}: this object was initialised while the call converted its arguments (by Python code that the "
            "conversion ran); it keeps that value",
            qualified(*f));
        if (failed)
            py::raise_from(PyExc_TypeError, message.c_str());
        else
            PyErr_SetString(PyExc_TypeError, message.c_str());
        return nullptr;
    }
    if (failed) return nullptr;
    auto* built = reinterpret_cast<pyd::instance*>(fresh.ptr());
    if (!built->get_value_and_holder(f->tinfo, true).holder_constructed()) {
        PyErr_SetString(PyExc_SystemError, fmt::format("{}: the constructor built no value", qualified(*f)).c_str());
        return nullptr;
    }
    move_value(built, self, f->tinfo);
    Py_RETURN_NONE;
}

PyObject* checked_setup(PyObject* capsule, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    const auto* f = static_cast<const CheckedSetup*>(PyCapsule_GetPointer(capsule, kSetupCapsule));
    if (f == nullptr) return nullptr;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // Without a self of this class the library's own function gives its error.
    if (nargs < 1 || !PyObject_TypeCheck(args[0], f->cls))
        return PyObject_Vectorcall(f->original.ptr(), args, static_cast<std::size_t>(nargs), kwnames);
    return translated([&] { return set_up(f, args, nargs, kwnames); }, static_cast<PyObject*>(nullptr));
}

// Replaces cls.<name> when it is one of the library's constructors (an __init__, or the __setstate__ of an enum).
void check_setup(PyTypeObject* cls, pyd::type_info* tinfo, const char* name) {
    const auto type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(cls));
    PyObject* member = PyDict_GetItemString(cls->tp_dict, name);
    if (member == nullptr || !PyInstanceMethod_Check(member)) return;
    PyObject* function = PyInstanceMethod_GET_FUNCTION(member);
    if (!PyCFunction_Check(function)) return;
    const pyd::function_record* rec = pyd::function_record_ptr_from_PyObject(PyCFunction_GET_SELF(function));
    if (rec == nullptr || !rec->is_constructor) return;

    auto setup = std::make_unique<CheckedSetup>();
    setup->name = name;
    setup->doc = py::str(py::reinterpret_borrow<py::object>(function).attr("__doc__")).cast<std::string>();
    setup->original = py::reinterpret_borrow<py::object>(function);
    setup->cls = cls;
    setup->tinfo = tinfo;
    setup->def.ml_name = setup->name.c_str();
    setup->def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&checked_setup));
    setup->def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    setup->def.ml_doc = setup->doc.c_str();
    PyMethodDef* def = &setup->def;
    // The capsule owns the record; the function keeps the capsule, so the method definition outlives its use.
    const auto capsule = py::reinterpret_steal<py::object>(
        PyCapsule_New(setup.get(), kSetupCapsule, [](PyObject* c) {
            delete static_cast<CheckedSetup*>(PyCapsule_GetPointer(c, kSetupCapsule));
        }));
    if (!capsule) throw py::error_already_set();
    setup.release();
    const auto module_name = type.attr("__module__");
    const auto wrapped = py::reinterpret_steal<py::object>(PyCFunction_NewEx(def, capsule.ptr(), module_name.ptr()));
    if (!wrapped) throw py::error_already_set();
    const auto method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(wrapped.ptr()));
    if (!method) throw py::error_already_set();
    type.attr(name) = method;
}

PyObject* reduce_ex(PyObject* self, PyObject* protocol) {
    auto index = py::reinterpret_steal<py::object>(PyNumber_Index(protocol));
    if (!index) return nullptr;
    const long requested = PyLong_AsLong(index.ptr());
    if (requested == -1 && PyErr_Occurred()) return nullptr;
    // Protocols 0 and 1 would rebuild through the library's common base class, which cannot make an instance;
    // protocol 2 rebuilds through the class itself (or refuses as it does for every later protocol).
    if (requested < 2) index = py::reinterpret_steal<py::object>(PyLong_FromLong(2));
    if (!index) return nullptr;
    return PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyBaseObject_Type), "__reduce_ex__", "OO", self,
                               index.ptr());
}

PyMethodDef kReduceEx{"__reduce_ex__", &reduce_ex, METH_O,
                      "__reduce_ex__(protocol)\n\nHelper for pickle and copy. Protocols 0 and 1 pickle as protocol 2 "
                      "does."};

PyObject* object_class_descriptor() {
    static PyObject* descriptor = PyDict_GetItemString(PyBaseObject_Type.tp_dict, "__class__");
    return descriptor;
}

PyObject* get_class(PyObject* self, void*) {
    PyObject* descriptor = object_class_descriptor();
    return Py_TYPE(descriptor)->tp_descr_get(descriptor, self, reinterpret_cast<PyObject*>(Py_TYPE(self)));
}

// The new class must hold the same native types as the old one: otherwise it reads (and frees) the value as a
// type it is not.
int set_class_checked(PyObject* self, PyObject* value) {
    if (value != nullptr && PyType_Check(value)) {
        auto* to = reinterpret_cast<PyTypeObject*>(value);
        auto* from = Py_TYPE(self);
        auto* base = reinterpret_cast<PyTypeObject*>(pyd::get_internals().instance_base);
        if (to != from && PyType_IsSubtype(to, base) && pyd::all_type_info(to) != pyd::all_type_info(from)) {
            PyErr_SetString(PyExc_TypeError,
                            fmt::format("__class__ assignment: '{}' holds another native value than '{}'",
                                        to->tp_name, from->tp_name)
                                .c_str());
            return -1;
        }
    }
    PyObject* descriptor = object_class_descriptor();
    return Py_TYPE(descriptor)->tp_descr_set(descriptor, self, value);
}

int set_class(PyObject* self, PyObject* value, void*) {
    return translated([&] { return set_class_checked(self, value); }, -1);
}

PyGetSetDef kClassSlot{"__class__", &get_class, &set_class,
                       "The object's class; it can be changed only to a class holding the same native value.",
                       nullptr};

void put_in_dict(PyTypeObject* cls, const char* name, PyObject* descriptor) {
    const auto owned = py::reinterpret_steal<py::object>(descriptor);
    if (!owned || PyDict_SetItemString(cls->tp_dict, name, owned.ptr()) != 0) throw py::error_already_set();
    PyType_Modified(cls);
}

}  // namespace

void guard_instance_setup(pyd::type_info* tinfo) {
    PyTypeObject* cls = tinfo->type;
    check_setup(cls, tinfo, "__init__");
    check_setup(cls, tinfo, "__setstate__");
    // A class with a __reduce_ex__ of its own keeps it.
    if (PyDict_GetItemString(cls->tp_dict, "__reduce_ex__") == nullptr)
        put_in_dict(cls, "__reduce_ex__", PyDescr_NewMethod(cls, &kReduceEx));
    // Written into the dict: setting __class__ on the class object would change the class's own class.
    put_in_dict(cls, "__class__", PyDescr_NewGetSet(cls, &kClassSlot));
}

}  // namespace tarvex_kernel_bindings
