#pragma once
// Device parameter pool: one tagged record per branch, state-vector ordinals and side tables.
#include <atomic>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "circuit/device_params.hpp"
#include "circuit/topology.hpp"

namespace pwl {

// Map from int32 id to V kept as ascending ids with parallel values, searched by bisection.
template <class V>
class IdMap {
public:
    const V* find(std::int32_t id) const noexcept {
        auto it = lower(id);
        return (it != ids_.end() && *it == id) ? &vals_[static_cast<std::size_t>(it - ids_.begin())] : nullptr;
    }
    V* find(std::int32_t id) noexcept {
        return const_cast<V*>(static_cast<const IdMap*>(this)->find(id));
    }
    void insert_or_assign(std::int32_t id, V v) {
        auto it = lower(id);
        const auto pos = static_cast<std::size_t>(it - ids_.begin());
        if (it != ids_.end() && *it == id) {
            vals_[pos] = std::move(v);
        } else {
            ids_.insert(it, id);
            vals_.insert(vals_.begin() + static_cast<std::ptrdiff_t>(pos), std::move(v));
        }
    }
    std::size_t size() const noexcept { return ids_.size(); }
    const std::vector<std::int32_t>& ids() const noexcept { return ids_; }
    const std::vector<V>& values() const noexcept { return vals_; }
    std::vector<V>& values() noexcept { return vals_; }

private:
    typename std::vector<std::int32_t>::const_iterator lower(std::int32_t id) const noexcept;
    std::vector<std::int32_t> ids_;
    std::vector<V> vals_;
};

template <class V>
typename std::vector<std::int32_t>::const_iterator IdMap<V>::lower(std::int32_t id) const noexcept {
    std::size_t lo = 0, hi = ids_.size();
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (ids_[mid] < id) lo = mid + 1; else hi = mid;
    }
    return ids_.begin() + static_cast<std::ptrdiff_t>(lo);
}

class PoolUseGuard;
class CacheUseGuard;

namespace detail {
// Number of runs reading a pool. A copy is another object that no run reads, so it starts at zero, and an
// assignment keeps the target's own count.
struct UseCount {
    std::atomic<std::uint32_t> n{0};
    UseCount() = default;
    UseCount(const UseCount&) noexcept {}
    UseCount& operator=(const UseCount&) noexcept { return *this; }
};
}  // namespace detail

class DevicePool {
public:
    // --- members, in the documented order ---
    IdMap<DeviceParams> records;
    IdMap<std::int32_t> source_ordinals;
    std::uint64_t num_sources = 0;
    IdMap<std::int32_t> inductor_ordinals;
    std::uint64_t num_inductors = 0;
    std::vector<std::int32_t> diode_branches;
    IdMap<std::int32_t> mosfet_gate_nodes;
    IdMap<std::int32_t> igbt_gate_nodes;
    IdMap<std::pair<std::int32_t, std::int32_t>> vcvs_inputs;
    std::unordered_map<std::int32_t, std::pair<std::int32_t, std::int32_t>> transformer_primaries;
    std::vector<std::int32_t> saturable_inductor_branches;
    std::vector<std::int32_t> nonlinear_capacitor_branches;
    std::vector<std::int32_t> lauritzen_diode_branches;
    std::vector<PmsmMnaMachine> pmsm_mna_machines;
    std::vector<std::int32_t> igbt_level1_branches;
    std::vector<InductorCoupling> inductor_couplings;

    // --- registration (the builder is the only writer; the branch must exist in the graph) ---
    // Every adder and every value update refuses (std::runtime_error) while the pool is in use.
    void add_resistor(std::int32_t id, double G);
    void add_switch(std::int32_t id, double g_on, double g_off);
    void add_capacitor(std::int32_t id, double C);
    void add_inductor(std::int32_t id, double L);
    void add_diode(std::int32_t id, double g_on, double g_off, double V_th);
    void add_vcvs(std::int32_t id, std::int32_t in_pos, std::int32_t in_neg, double gain);
    void add_current_source(std::int32_t id, double I);
    // Voltage sources of all four kinds take the next source ordinal.
    void add_voltage_source(std::int32_t id, double V);
    void add_pwm_voltage_source(std::int32_t id, const PWMVoltageSourceParams& p);
    void add_sine_voltage_source(std::int32_t id, const SineVoltageSourceParams& p);
    void add_pulse_voltage_source(std::int32_t id, const PulseVoltageSourceParams& p);
    void add_nonlinear_diode(std::int32_t id, const NonlinearDiodeParams& p);
    void add_mosfet_level1(std::int32_t id, std::int32_t gate, const MosfetLevel1Params& p);
    void add_igbt_level1(std::int32_t id, std::int32_t gate, const IgbtLevel1Params& p);
    void add_ideal_transformer(std::int32_t id, std::int32_t p_from, std::int32_t p_to, double n);
    void add_saturable_inductor(std::int32_t id, const SaturableInductorParams& p);
    void add_nonlinear_capacitor(std::int32_t id, const NonlinearCapacitorParams& p);
    void add_shockley_diode(std::int32_t id, const ShockleyDiodeParams& p);
    void add_lauritzen_diode(std::int32_t id, const LauritzenDiodeParams& p);
    // Registers the three phase branches (each an inductor ordinal) and one machine entry.
    void add_pmsm_mna(const PmsmMnaMachine& m);
    void add_inductor_coupling(const InductorCoupling& c);

    // --- queries ---
    bool contains(std::int32_t id) const noexcept { return records.find(id) != nullptr; }
    StoredKind kind_of(std::int32_t id) const;
    const DeviceParams& params(std::int32_t id) const;  // throws "DevicePool: branch_id {} not registered"

    const ResistorParams& resistor_params(std::int32_t id) const;
    const VoltageSourceParams& voltage_source_params(std::int32_t id) const;
    const SwitchParams& switch_params(std::int32_t id) const;
    const CapacitorParams& capacitor_params(std::int32_t id) const;
    const InductorParams& inductor_params(std::int32_t id) const;
    const DiodeParams& diode_params(std::int32_t id) const;
    const NonlinearDiodeParams& nonlinear_diode_params(std::int32_t id) const;
    const CurrentSourceParams& current_source_params(std::int32_t id) const;
    const PWMVoltageSourceParams& pwm_voltage_source_params(std::int32_t id) const;
    const SineVoltageSourceParams& sine_voltage_source_params(std::int32_t id) const;
    const PulseVoltageSourceParams& pulse_voltage_source_params(std::int32_t id) const;
    const MosfetLevel1Params& mosfet_level1_params(std::int32_t id) const;
    const IgbtLevel1Params& igbt_level1_params(std::int32_t id) const;
    const VCVSParams& vcvs_params(std::int32_t id) const;
    const SaturableInductorParams& saturable_inductor_params(std::int32_t id) const;
    const NonlinearCapacitorParams& nonlinear_capacitor_params(std::int32_t id) const;
    const ShockleyDiodeParams& shockley_diode_params(std::int32_t id) const;
    const LauritzenDiodeParams& lauritzen_diode_params(std::int32_t id) const;
    const IdealTransformerParams& ideal_transformer_params(std::int32_t id) const;
    // The per-phase machine record (kind PmsmMna); a wrong kind is reported as "a PmsmMna".
    const PmsmMnaParams& pmsm_mna_params(std::int32_t id) const;

    std::int32_t mosfet_level1_gate_node(std::int32_t id) const;
    std::int32_t igbt_level1_gate_node(std::int32_t id) const;
    std::pair<std::int32_t, std::int32_t> vcvs_input_nodes(std::int32_t id) const;
    std::pair<std::int32_t, std::int32_t> ideal_transformer_primary_nodes(std::int32_t id) const;
    bool igbt_has_tail(std::int32_t id) const noexcept;
    bool has_nonlinear_devices() const noexcept;

    // Ordinal lookups returning -1 when absent (no throw; for hot paths).
    std::int32_t source_ordinal(std::int32_t id) const noexcept;
    std::int32_t inductor_ordinal(std::int32_t id) const noexcept;

    std::int32_t branch_var_id_for_source(std::int32_t id, const topology::Graph& g) const;
    std::int32_t branch_var_id_for_inductor(std::int32_t id, const topology::Graph& g) const;
    std::size_t state_size(const topology::Graph& g) const noexcept {
        return g.num_nodes() + static_cast<std::size_t>(num_sources + num_inductors);
    }
    std::vector<std::int32_t> branch_unknowns(std::int32_t id, const topology::Graph& g) const;

    // Value updates: topology and ordinals unchanged. They accept what the adders accept (pwl::checks): R and L
    // non-zero and finite, C and V finite.
    void update_resistor_R(std::int32_t id, double R);
    void update_inductor_L(std::int32_t id, double L);
    void update_capacitor_C(std::int32_t id, double C);
    void update_voltage_source_V(std::int32_t id, double V);

    bool conducts_at_dc(const topology::Branch& b) const noexcept;

    // Bumped by every successful value update, so that factors built from older values can be recognised.
    std::uint64_t values_version() const noexcept { return values_version_; }

    // True while a run reads this pool (see PoolUseGuard). A run keeps references into the tables, so growing
    // them or changing values under it is refused; reads stay allowed.
    bool in_use() const noexcept { return use_count_.n.load(std::memory_order_acquire) != 0; }
    // Throws std::runtime_error "{op}: the circuit is in use by a running simulation; ..." while in_use().
    void require_idle(std::string_view op) const;

private:
    friend class PoolUseGuard;
    friend class CacheUseGuard;

    mutable detail::UseCount use_count_;
    std::uint64_t values_version_ = 0;
    template <class T>
    const T& typed(std::int32_t id, std::string_view getter, std::string_view kind_text) const;
    template <class T>
    T& typed_for_update(std::int32_t id, std::string_view op, std::string_view kind_text);
    void store(std::int32_t id, DeviceParams p) { records.insert_or_assign(id, std::move(p)); }
    void give_source_ordinal(std::int32_t id);
    void give_inductor_ordinal(std::int32_t id);
};

// Held for the whole of a run that reads the pool (and its graph); nestable, so several runs may read one pool.
class PoolUseGuard {
public:
    explicit PoolUseGuard(const DevicePool& pool) noexcept : pool_(pool) {
        pool_.use_count_.n.fetch_add(1, std::memory_order_acq_rel);
    }
    ~PoolUseGuard() { pool_.use_count_.n.fetch_sub(1, std::memory_order_acq_rel); }
    PoolUseGuard(const PoolUseGuard&) = delete;
    PoolUseGuard& operator=(const PoolUseGuard&) = delete;

private:
    const DevicePool& pool_;
};

// Refuses (std::invalid_argument "{where}: graph and pool do not belong to the same circuit ...") a pool whose
// records do not match the graph's branches: a record for a branch the graph does not have, a branch without a
// record, or a record of a family that cannot sit on its branch's kind. A pool paired with
// another circuit's graph would otherwise be read through the wrong branches. O(branches); for entry points.
void require_same_circuit(const topology::Graph& graph, const DevicePool& pool, std::string_view where);

std::vector<std::vector<std::int32_t>> find_no_dc_path_subnets(const topology::Graph& g, const DevicePool& pool);
std::vector<std::vector<std::int32_t>> find_no_dc_path_subnets_nl(const topology::Graph& g, bool nonlinear_conducts,
                                                                 const DevicePool& pool);

}  // namespace pwl
