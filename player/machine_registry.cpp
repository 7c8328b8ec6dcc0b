// The one list of every machine type: its name, its block sizes, and, once the machine is
// built, how to create it and what its parameters are.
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

constexpr ParamField kMasterFields[] = {
    {"reserved", 0, ParamWidth::u16, 0xFFFF, 0, 0xFFFF},
    {"bpm", 2, ParamWidth::u16, 0xFFFF, 1, 0xFFFE},
    {"tpb", 4, ParamWidth::u8, 0xFF, 1, 0xFE},
};
const ParamLayout kMasterLayout{kMasterFields, {}};

const MachineTypeInfo kTypes[kMachineTypeCount] = {
    {"master", 0, 0},
    {"fungus", 48, 5, &make<FungusMachine>, sizeof(FungusMachine), &FungusMachine::param_layout(),
     &FungusMachine::validate_setup},
    {"scomp", 12, 0, &make<ScompMachine>, sizeof(ScompMachine), &ScompMachine::param_layout()},
    {"sdist", 14, 0, &make<SdistMachine>, sizeof(SdistMachine), &SdistMachine::param_layout(),
     &SdistMachine::validate_setup},
    {"parameq", 0, 7, &make<ParameqMachine>, sizeof(ParameqMachine),
     &ParameqMachine::param_layout(), &ParameqMachine::validate_setup},
    {"sreverb", 5, 0, &make<SreverbMachine>, sizeof(SreverbMachine),
     &SreverbMachine::param_layout()},
    {"vardelay", 8, 0, &make<VardelayMachine>, sizeof(VardelayMachine),
     &VardelayMachine::param_layout()},
    {"samplegen", 0, 3, &make<SamplegenMachine>,
     sizeof(SamplegenMachine) + SamplegenMachine::kMaxSampleBytes,
     &SamplegenMachine::param_layout(), &SamplegenMachine::validate_setup},
    {"span", 1, 0, &make<SpanMachine>, sizeof(SpanMachine), &SpanMachine::param_layout()},
    {"zdelay", 9, 0, &make<ZdelayMachine>, sizeof(ZdelayMachine), &ZdelayMachine::param_layout()},
    {"scompII", 12, 0, &make<ScompIIMachine>, sizeof(ScompIIMachine),
     &ScompIIMachine::param_layout()},
    {"slimit", 5, 0, &make<SlimitMachine>, sizeof(SlimitMachine), &SlimitMachine::param_layout()},
    {"pfilter", 12, 0, &make<PfilterMachine>, sizeof(PfilterMachine),
     &PfilterMachine::param_layout()},
};

}  // namespace

const MachineTypeInfo* machine_type_info(uint8_t type) {
    return type < kMachineTypeCount ? &kTypes[type] : nullptr;
}

const ParamLayout& master_param_layout() {
    return kMasterLayout;
}

}  // namespace halvenmoor
