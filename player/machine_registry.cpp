// The one table of every machine type. A row names its type and its machine class; the
// class supplies the rest (see MachineTypeInfo). The table is indexed by the type's value,
// and the compiler checks that every type has exactly one row.
#include <array>

#include "machine_types.h"
#include "machines/delays/span_machine.h"
#include "machines/delays/vardelay_machine.h"
#include "machines/delays/zdelay_machine.h"
#include "machines/dynamics/scomp_ii_machine.h"
#include "machines/dynamics/scomp_machine.h"
#include "machines/dynamics/sdist_machine.h"
#include "machines/dynamics/slimit_machine.h"
#include "machines/filters/parameq_machine.h"
#include "machines/filters/pfilter_machine.h"
#include "machines/filters/sreverb_machine.h"
#include "machines/fungus/fungus_machine.h"
#include "machines/samplegen/samplegen_machine.h"

namespace halvenmoor {
namespace {

template <class M>
std::unique_ptr<Machine> make(const SongTiming& timing) {
    return std::make_unique<M>(timing);
}

template <class M>
constexpr MachineTypeInfo machine_row(MachineType type, std::string_view name) {
    MachineTypeInfo info;
    info.type = type;
    info.name = name;
    info.global_bytes = M::kGlobalBytes;
    info.track_bytes = M::kTrackBytes;
    info.create = &make<M>;
    info.machine_bytes = sizeof(M);
    if constexpr (requires { M::kMaxInitBytes; }) info.machine_bytes += M::kMaxInitBytes;
    info.params = &M::kParamLayout;
    if constexpr (requires { &M::validate_setup; }) info.validate_setup = &M::validate_setup;
    if constexpr (requires { &M::creation_defaults; })
        info.creation_defaults = &M::creation_defaults;
    if constexpr (requires { &M::check_blocks; }) info.check_blocks = &M::check_blocks;
    return info;
}

constexpr ParamField kMasterFields[] = {
    {"reserved", 0, ParamWidth::u16, 0xFFFF, 0, 0xFFFF},
    {"bpm", 2, ParamWidth::u16, 0xFFFF, 1, 0xFFFE},
    {"tpb", 4, ParamWidth::u8, 0xFF, 1, 0xFE},
};
constexpr ParamLayout kMasterLayout{kMasterFields, {}};

// The master has no machine object; its 5-byte block is read by the player itself and its
// layout is master_param_layout().
constexpr MachineTypeInfo master_row() {
    MachineTypeInfo info;
    info.name = "master";
    return info;
}

// In any order: each row is placed by its type.
constexpr MachineTypeInfo kRows[] = {
    master_row(),
    machine_row<FungusMachine>(MachineType::fungus, "fungus"),
    machine_row<ScompMachine>(MachineType::scomp, "scomp"),
    machine_row<SdistMachine>(MachineType::sdist, "sdist"),
    machine_row<ParameqMachine>(MachineType::parameq, "parameq"),
    machine_row<SreverbMachine>(MachineType::sreverb, "sreverb"),
    machine_row<VardelayMachine>(MachineType::vardelay, "vardelay"),
    machine_row<SamplegenMachine>(MachineType::samplegen, "samplegen"),
    machine_row<SpanMachine>(MachineType::span, "span"),
    machine_row<ZdelayMachine>(MachineType::zdelay, "zdelay"),
    machine_row<ScompIIMachine>(MachineType::scompII, "scompII"),
    machine_row<SlimitMachine>(MachineType::slimit, "slimit"),
    machine_row<PfilterMachine>(MachineType::pfilter, "pfilter"),
};

constexpr std::array<MachineTypeInfo, kMachineTypeCount> by_type() {
    std::array<MachineTypeInfo, kMachineTypeCount> table{};
    for (const MachineTypeInfo& row : kRows) table[static_cast<size_t>(row.type)] = row;
    return table;
}
constexpr std::array<MachineTypeInfo, kMachineTypeCount> kTypes = by_type();

// Every type has its row: as many rows as types, no type twice, names of 1..15 characters.
constexpr bool every_type_once() {
    if (std::size(kRows) != kMachineTypeCount) return false;
    for (size_t t = 0; t < kTypes.size(); ++t) {
        if (static_cast<size_t>(kTypes[t].type) != t) return false;
        if (kTypes[t].name.empty() || kTypes[t].name.size() > 15) return false;
        // A row from machine_row has the machine's size (the master's row has none). Its
        // factory and layout pointers are not compared with null here: under
        // -fsanitize=undefined that comparison is not a constant expression.
        if (t != 0 && kTypes[t].machine_bytes == 0) return false;
    }
    return true;
}
static_assert(every_type_once(), "every machine type needs exactly one row in kRows");

}  // namespace

const MachineTypeInfo* machine_type_info(uint8_t type) {
    return type < kMachineTypeCount ? &kTypes[type] : nullptr;
}

std::span<const MachineTypeInfo> machine_types() {
    return kTypes;
}

const ParamLayout& master_param_layout() {
    return kMasterLayout;
}

}  // namespace halvenmoor
