#pragma once
// The one hook through which the smooth device families with step-to-step state (saturable and hysteretic
// inductors, nonlinear capacitors, charge-storing diodes, IGBT tails, machines) take part in a transient run.
//
// A family is constructed from (graph, pool) and holds one record per device of its kind. A run initialises
// it from a state vector or restores it from a snapshot, stamps it into every Newton iteration through its
// refresh, updates it after every accepted step, saves it at the start of a step and rolls it back when
// the step is re-taken, and writes its flat form into the final snapshot. Families are listed in
// device_history.cpp; a run never names one.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include "circuit/device_params.hpp"
#include "circuit/topology.hpp"
#include "numerics/refresh.hpp"

namespace pwl {
class DevicePool;
}

namespace solver {

struct SolverSnapshot;

// Which flat array of SolverSnapshot a family fills. Each family owns exactly one slot.
enum class HistorySlot : int { Saturable = 0, Coss = 1, Lauritzen = 2, IgbtTail = 3, Pmsm = 4 };
inline constexpr int kNumHistorySlots = 5;

std::vector<double>& snapshot_slot(SolverSnapshot& s, HistorySlot slot);
const std::vector<double>& snapshot_slot(const SolverSnapshot& s, HistorySlot slot);

// One quantity a family integrates (a charge or a flux linkage) over one TR-BDF2 step, for the run's error
// control: its time derivative at the step start, at the stage point and at the step end, and its value at the
// start and at the end (which scale the tolerance).
struct StageErrorSample {
    double f_n = 0.0;
    double f_gamma = 0.0;
    double f_end = 0.0;
    double y_n = 0.0;
    double y_end = 0.0;
};

class DeviceHistory {
public:
    virtual ~DeviceHistory() = default;

    virtual HistorySlot slot() const noexcept = 0;
    // Number of devices (records); a family with none takes no part in the run.
    virtual std::size_t size() const noexcept = 0;
    // True when devices of this stored kind are stamped by this family (the run refuses circuits holding
    // devices that only a family can stamp when no family claims them).
    virtual bool stamps(pwl::StoredKind kind) const noexcept = 0;

    // Consistent history for a run that starts from x (an initial state or a DC operating point).
    virtual void init_from_state(const Eigen::VectorXd& x) = 0;
    // Adds the family's Jacobian entries to J and residual to F for a step of length h in mode
    // (0 trapezoidal, 1 BDF2 stage); returns the largest flow it injected. Never clears J or F. h <= 0 is a
    // static solve without history (a cache built without a step): stamp the devices' static behaviour.
    virtual double refresh(const Eigen::VectorXd& x, Eigen::SparseMatrix<double>& J, Eigen::VectorXd& F, double h,
                           int mode) = 0;
    // After an accepted step of length h ending in x.
    virtual void update(const Eigen::VectorXd& x, double h, int mode) = 0;

    // TR-BDF2: called once per step with the state at the stage point, after the trapezoidal stage (refreshed
    // at step γh in mode 0) and before the BDF2 stage, whose refreshes then come with (h, mode 1) and use what
    // this call kept. A family without stage-dependent history keeps nothing.
    virtual void capture_stage(const Eigen::VectorXd& x_gamma, double h) {
        (void)x_gamma;
        (void)h;
    }
    // TR-BDF2 error control: appends one sample per integrated quantity for the step of length h that ends in
    // x_end (stage state x_gamma), called before update(). A family that appends nothing has no error control.
    virtual void error_samples(const Eigen::VectorXd& x_gamma, const Eigen::VectorXd& x_end, double h,
                               std::vector<StageErrorSample>& out) const {
        (void)x_gamma;
        (void)x_end;
        (void)h;
        (void)out;
    }

    // Step-start copy and its restoration (rollback of a re-taken or corrected step). Must not allocate once
    // the first save has sized the copy.
    virtual void save() = 0;
    virtual void rollback() = 0;

    // Flat form (the family's snapshot array); from_flat refuses a wrong length with std::invalid_argument
    // and then changes nothing.
    virtual void to_flat(std::vector<double>& out) const = 0;
    virtual void from_flat(const std::vector<double>& values) = 0;
};

// Shared base of the families: one record per device in the pool's list order, and the step-start copy that
// save() and rollback() exchange. Copy assignment of equal-sized vectors reuses their storage, so after the
// first save neither allocates.
template <class Record>
class DeviceHistoryArray : public DeviceHistory {
public:
    std::size_t size() const noexcept override { return records_.size(); }
    void save() override { saved_ = records_; }
    void rollback() override { records_ = saved_; }
    const std::vector<Record>& records() const noexcept { return records_; }
    std::vector<Record>& records() noexcept { return records_; }

protected:
    std::vector<Record> records_;
    std::vector<Record> saved_;
};

// v(n): the state entry of node n, 0 for ground (-1).
inline double node_voltage(const Eigen::VectorXd& x, std::int32_t n) noexcept { return n >= 0 ? x[n] : 0.0; }

// Jacobian entries a family collects during one refresh and adds to J in one pass (scattered insertions
// would move a large matrix's storage around). Entries in a ground row or column are dropped. The scratch
// keeps its capacity between calls.
class JacobianStamps {
public:
    void add(std::int32_t row, std::int32_t col, double v) {
        if (row >= 0 && col >= 0) t_.emplace_back(row, col, v);
    }
    // +g on the diagonal of a and b, -g between them (a two-terminal conductance-like pattern).
    void add_two_terminal(std::int32_t a, std::int32_t b, double g) {
        add(a, a, g);
        add(b, b, g);
        add(a, b, -g);
        add(b, a, -g);
    }
    // Adds the collected entries to J (summing duplicates) and empties the scratch.
    void flush(Eigen::SparseMatrix<double>& J);

private:
    std::vector<Eigen::Triplet<double>> t_;
};

// A family that owns one snapshot slot and alone stamps the stored kinds listed (none: it only adds to what
// another refresh stamps), collecting its Jacobian entries in one scratch.
template <class Record, HistorySlot Slot, pwl::StoredKind... Kinds>
class DeviceHistoryFamily : public DeviceHistoryArray<Record> {
public:
    HistorySlot slot() const noexcept override { return Slot; }
    bool stamps(pwl::StoredKind kind) const noexcept override {
        (void)kind;
        return ((kind == Kinds) || ...);
    }

protected:
    JacobianStamps stamps_;
};

// Refuses a flat form whose length is not per_device values for each of `devices` records, with
// std::invalid_argument: head + expected count + " values (" + per_device + middle + given count + tail.
void check_flat_length(std::size_t got, std::size_t devices, std::size_t per_device, const char* head,
                       const char* middle, const char* tail = "");

// A run's combined refresh: calls *inner (or, when it is empty, clears J to a matrix of its size without stored
// entries and zeroes F), then each family of *chain in order at the step length *h and the mode *mode hold when
// called; returns the largest value. Holds pointers only: everything it points to must outlive it.
struct ChainedRefresh {
    const pwl::NonlinearRefreshFn* inner;
    const std::vector<DeviceHistory*>* chain;
    const double* h;
    const int* mode;

    double operator()(const Eigen::VectorXd& x, Eigen::SparseMatrix<double>& J, Eigen::VectorXd& F,
                      const topology::Graph& graph, const pwl::DevicePool& pool) const;
};

// Every family of the circuit, in construction order: saturable inductors, nonlinear capacitors,
// charge-storing diodes, machines, IGBT tails. Construction errors (the pool's out_of_range) propagate.
// Families without devices are left out.
std::vector<std::unique_ptr<DeviceHistory>> make_device_histories(const topology::Graph& graph,
                                                                  const pwl::DevicePool& pool);

// The families in the order in which a step's combined refresh chains them and in which they are updated after
// a step: nonlinear capacitors, charge-storing diodes, machines, IGBT tails, saturable inductors (stable within
// a kind). The pointers borrow from `families`.
std::vector<DeviceHistory*> chain_order(const std::vector<std::unique_ptr<DeviceHistory>>& families);

}  // namespace solver
