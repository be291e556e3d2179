#include "soc/soc_table.h"

#include <array>

#include "soc/soc_models.h"

namespace soc {
namespace {

constexpr uint32_t kCompression = kKebo | kKeboWeights;
constexpr uint32_t kTuned = kCostBased | kOwnCostModel;
constexpr uint32_t kHighEnd = kCompression | kTuned | kFp16;
constexpr uint32_t kGen6 = kByteVtcm | kCostBased | kKebo;
constexpr uint32_t kLargeModels = kUdma64 | kDeferredPreempt;
constexpr uint32_t kGen6HighEnd = kGen6 | kHighEnd | kLargeModels | kSlcAlloc | kDulmarThread;
constexpr uint32_t kGen6Premium = kGen6HighEnd | kPge | kForcePreempt;
constexpr uint32_t kGen7 = kHighEnd | kLargeModels | kByteVtcm | kPge | kPakro | kDulmarThread | kFennor;
constexpr uint32_t kDevice = kByteVtcm | kAsyncExec | kUdma64 | kDulmarThread | kFennor | kOwnCostModel;

constexpr DspDesign kLegacy65 = {.arch = 65, .deviceType = kDeviceTypeUnknown};
constexpr DspDesign kLegacy66 = {.arch = 66, .deviceType = kDeviceTypeUnknown};
constexpr DspDesign kLegacy66Early = {.arch = 66, .deviceType = kDeviceTypeUnknown, .hardwareType = 1};

// Architecture, VTCM in MB, vector threads, traits, process domains, those of one process, hardware threads, type.
constexpr DspDesign kGen1Entry = {68, 2, 2, 0, 1, 1, 0, kDeviceTypeUnknown};
constexpr DspDesign kGen1Lite = {68, 2, 4};
constexpr DspDesign kGen1Mid = {68, 4, 4, kKebo};
constexpr DspDesign kGen1High = {68, 8, 4, kKebo | kCostBased | kFp16};
constexpr DspDesign kGen1Top = {68, 8, 4, kHighEnd | kForvel | kAsyncExec, 4};
constexpr DspDesign kGen2Entry = {69, 2, 2, kKebo | kNoIoDmaBypass};
constexpr DspDesign kGen2Mid = {69, 4, 4, kKebo | kFp16};
constexpr DspDesign kGen2High = {69, 8, 4, kKebo | kCostBased | kFp16};
constexpr DspDesign kGen3Entry = {73, 2, 2, kKebo};
constexpr DspDesign kGen3Lite = {73, 2, 2, kCompression};
constexpr DspDesign kGen3Mid = {73, 4, 4, kCompression | kTuned, 4};
constexpr DspDesign kGen3High = {73, 8, 4, kHighEnd, 4, 8};
constexpr DspDesign kGen3Top = {73, 8, 4, kHighEnd | kForvel | kSparseWeights, 4};
constexpr DspDesign kGen3Signed = {73, 8, 4, kHighEnd | kSignedPd, 12, 12, 6};
constexpr DspDesign kGen3Realtime = {73, 8, 4, kHighEnd | kSignedPd | kAsyncExec | kForcePreempt, 12, 12, 6};
constexpr DspDesign kGen4High = {75, 8, 4, kHighEnd, 4};
constexpr DspDesign kGen4Top = {75, 8, 4, kHighEnd | kSparseWeights | kAsyncExec, 4};
constexpr DspDesign kGen5High = {79, 8, 6, kHighEnd, 4};
constexpr DspDesign kGen6Auxiliary = {81, 2, 2, kByteVtcm | kTuned, 1, 1, 0, kDeviceTypeUnknown};
constexpr DspDesign kGen6Entry = {81, 2, 4, kGen6 | kOwnCostModel, 4};
constexpr DspDesign kGen6Lite = {81, 4, 4, kGen6 | kLargeModels | kOwnCostModel | kDulmarThread, 4};
constexpr DspDesign kGen6Mid = {81, 8, 6, kGen6 | kLargeModels | kFp16, 4};
constexpr DspDesign kGen6High = {81, 8, 6, kGen6HighEnd, 7};
constexpr DspDesign kGen6Top = {81, 8, 8, kGen6Premium | kPakro, 7};
constexpr DspDesign kGen6Signed = {81, 8, 8, kGen6Premium | kAsyncExec | kForvel | kSignedPd, 12, 12, 12};
constexpr DspDesign kGen6Max = {81, 16, 8, kGen6Premium | kAsyncExec | kForvel | kPakro | kSparseWeights | kBf16, 7};
constexpr DspDesign kGen6Server = {81, 16, 8, kGen6Premium | kAsyncExec | kForvel | kPakro | kDulmarBounding, 32};
constexpr DspDesign kGen6Device = {81, 3, 0, kDevice, 4, 1, 0, kDeviceTypeSeparate};
constexpr DspDesign kGen7Entry = {85, 8, 2, kGen7, 4};
constexpr DspDesign kGen7Mid = {85, 12, 6, kGen7 | kAsyncExec | kSlcAlloc, 7};
constexpr DspDesign kGen7Top = {85, 16, 6, kGen7 | kAsyncExec | kSlcAlloc | kForvel | kSparseWeights | kDulmarBounding,
                                32};
constexpr DspDesign kGen8Device = {89, 3, 0, kDevice, 4, 1, 0, kDeviceTypeSeparate};

constexpr GpuDesign kGpu110 = {.type = 110, .maxImageSide = 8192};
constexpr GpuDesign kGpu150 = {.type = 150, .maxBufferSize = 807052800};
constexpr GpuDesign kGpu230 = {.type = 230};
constexpr GpuDesign kGpu370 = {.type = 370};
constexpr GpuDesign kGpu490 = {.type = 490};
constexpr GpuDesign kGpu860 = {.type = 860, .maxBufferSize = 0x10000000};
constexpr GpuDesign kGpu880 = {.type = 880};

constexpr BrennicInfo kBrennic100 = {.BrennicArch = 100, .WidthAlignment = 16};
constexpr BrennicInfo kBrennic200 = {.BrennicArch = 200, .WidthAlignment = 32};

// Architecture, hardware scheduler, buffer in KB, NPUs, and each NPU's version, multipliers and three TCM sizes.
constexpr PemloDesign kPemlo73 = {73, false, 0, 1, {0x5000, 128, 32, 32, 32}};
constexpr PemloDesign kPemlo79 = {79, true, 384, 1, {0x5001, 256, 64, 64, 32}};
constexpr PemloDesign kPemlo81 = {81, true, 768, 2, {0x6000, 512, 128, 96, 64}};
constexpr PemloDesign kPemlo83 = {83, true, 1024, 2, {0x7000, 1024, 192, 192, 128}};

// Model, supported, names, first platform id and count, DSPs, GPUs, Brennic block, Pemlo block, product flavours.
constexpr SocRow kSocRows[] = {
    {kUnknownSocModel, false, {kUnknownSocName}, {0, 1}},
    {1, false, {"ORMEL1"}, {87, 1}},
    {2, false, {"ORMEL2", "ORMEL2P"}, {202, 1}},
    {3, false, {"ORMEL3"}, {204, 2}},
    {4, false, {"ORMEL4"}, {207, 1}},
    {5, false, {"ORMEL5"}, {209, 4}},
    {6, false, {"ORMEL6"}, {214, 6}},
    {7, false, {"ORMEL7"}, {221, 5}},
    {8, false, {"ORMEL8"}, {227, 1}},
    {9, false, {"ORMEL9", "ORMEL9P"}, {229, 2}},
    {10, false, {"ORMEL10"}, {232, 1}},
    {11, true, {"ORMEL11"}, {234, 2}, {}, {kGpu110}},
    {12, true, {"ORMEL12"}, {237, 1}, {}, {kGpu110}},
    {13, false, {"BRAVIK13"}, {239, 1}, {kLegacy65}, {kGpu150}},
    {14, false, {"BRAVIK14"}, {241, 3}, {kLegacy65}, {kGpu150}},
    {15, false, {"BRAVIK15"}, {245, 2}, {kLegacy65}, {kGpu230}},
    {16, false, {"BRAVIK16"}, {248, 1}, {kLegacy65}, {kGpu230}},
    {17, true, {"BRAVIK17", "BRAVIK17P"}, {250, 2}, {kLegacy66}, {kGpu230}},
    {18, true, {"BRAVIK18"}, {253, 1}, {kLegacy66}, {kGpu230}},
    {19, true, {"BRAVIK19"}, {255, 5}, {kLegacy66}, {kGpu230}},
    {20,
     true,
     {"BRAVIK20", "BRAVIK20A", "BRAVIK20B", "BRAVIK20C", "BRAVIK20D", "BRAVIK20E", "BRAVIK20F"},
     {261, 12},
     {kLegacy66},
     {kGpu230}},
    {21, true, {"BRAVIK21", "BRAVIK21P"}, {274, 2}, {kLegacy66}, {kGpu230}},
    {22, true, {"BRAVIK22", "BRAVIK22P"}, {277, 1}, {kLegacy66}, {kGpu230}, kBrennic100},
    {23, true, {"BRAVIK23"}, {279, 2}, {kLegacy66}, {kGpu230}, kBrennic100},
    {24, true, {"BRAVIK24"}, {282, 1}, {kLegacy66}, {kGpu230}, kBrennic100},
    {25, true, {"BRAVIK25"}, {284, 2}, {kLegacy66}, {kGpu230}},
    {26, false, {""}, {287, 1}, {kLegacy66}},
    {27, false, {""}, {289, 1}, {kLegacy66}},
    {28, false, {""}, {291, 1}, {kLegacy66}},
    {29, true, {"BRAVIK29", "BRAVIK29P"}, {293, 2}, {kLegacy66}, {kGpu230}, kBrennic200},
    {30, true, {"TULMEN30"}, {296, 6}, {kGen1Lite}, {kGpu230}, kBrennic200},
    {31, true, {"BRAVIK31"}, {303, 1}, {kLegacy66}, {kGpu230}, kBrennic200},
    {32, true, {"BRAVIK32"}, {305, 2}, {kLegacy66}, {kGpu230}, kBrennic200},
    {33, true, {"BRAVIK33"}, {308, 2}, {kLegacy66}, {kGpu230}, kBrennic200},
    {34, true, {"TULMEN34", "TULMEN34P"}, {311, 1}, {kGen1Lite}, {kGpu230}, kBrennic200},
    {35, true, {"BRAVIK35", "BRAVIK35P"}, {313, 1}, {kLegacy66}, {kGpu230}, kBrennic200},
    {36, true, {"BRAVIK36"}, {315, 3}, {kLegacy66}, {kGpu230}},
    {37, true, {"BRAVIK37"}, {319, 8}, {kLegacy66}, {kGpu230}},
    {38, true, {"BRAVIK38", "BRAVIK38P"}, {328, 2}, {kLegacy66}, {kGpu230}},
    {39, true, {"BRAVIK39"}, {331, 2}, {kLegacy66}, {kGpu230}},
    {40, true, {"ORMEL40"}, {334, 1}, {}, {kGpu230}},
    {41, true, {"ORMEL41"}, {336, 3}, {}, {kGpu230}},
    {42, false, {""}, {340, 1}, {kLegacy66Early}},
    {43, true, {""}, {342, 2}, {kLegacy66Early}},
    {44, true, {"tulmen44"}, {345, 2}, {kGen1Entry}, {kGpu370}},
    {45, true, {"tulmen45"}, {348, 1}, {kGen1Entry}, {kGpu370}},
    {46, true, {"tulmen46"}, {350, 2}, {kGen1Lite}, {kGpu370}},
    {47, true, {"TULMEN47"}, {353, 2}, {kGen1Mid}, {kGpu370}},
    {48, true, {"TULMEN48"}, {356, 1}, {kGen1Mid}, {kGpu370}},
    {49, true, {"TULMEN49"}, {358, 3}, {kGen1High}, {kGpu370}},
    {50, true, {"TULMEN50"}, {362, 1}, {kGen1Top}, {kGpu370}},
    {51, true, {"TULMEN51"}, {364, 1}, {kGen1Top}, {kGpu370}},
    {52, true, {"NORVIL52"}, {366, 3}, {kGen3Signed}, {kGpu370}, {}, {}, {"5200", "5200_la", "5200_lv"}},
    {53, true, {"KESVAR53"}, {370, 4}, {kGen2Entry}, {kGpu370}},
    {54, true, {"KESVAR54"}, {375, 2}, {kGen2Mid}, {kGpu370}},
    {55, true, {"KESVAR55"}, {378, 2}, {kGen2Mid}, {kGpu370}},
    {56, true, {"KESVAR56", "KESVAR56P"}, {381, 6}, {kGen2Mid}, {kGpu370}},
    {kDefaultSocModel, true, {"HALDUR57"}, {388, 8}, {kGen4Top}, {kGpu370}},
    {58, true, {"KESVAR58", "KESVAR58P"}, {397, 5}, {kGen2High}, {kGpu490}},
    {59, true, {"NORVIL59", "NORVIL59P"}, {403, 8}, {kGen3Entry}, {kGpu490}},
    {60, true, {"ORMEL60"}, {412, 1}, {}, {kGpu490}},
    {61, true, {"ORMEL61"}, {414, 1}, {}, {kGpu490}},
    {62, true, {"NORVIL62"}, {416, 1}, {kGen3Lite}, {kGpu490}},
    {63, true, {"NORVIL63"}, {418, 4}, {kGen3Lite}, {kGpu490}},
    {64, true, {"NORVIL64", "NORVIL64P", "NORVIL65"}, {423, 3}, {kGen3Lite}, {kGpu490}},
    {65, true, {"NORVIL65"}, {425, 1}, {kGen3Lite}, {kGpu490}},
    {66, true, {"NORVIL66"}, {429, 2}, {kGen3Lite}, {kGpu490}},
    {67, true, {"NORVIL67"}, {432, 2}, {kGen3Top}, {kGpu490}},
    {68, true, {"NORVIL68"}, {435, 5}, {kGen3Lite}, {kGpu490}},
    {69, true, {"PERVOK69"}, {441, 4}, {kGen5High}, {kGpu490}},
    {70, true, {"NORVIL70"}, {446, 1}, {kGen3Lite}, {kGpu490}},
    {71, true, {"NORVIL71", "NORVIL71P"}, {448, 2}, {kGen3Mid}, {kGpu490}},
    {72, true, {"NORVIL72"}, {451, 1}, {kGen3Realtime}, {kGpu490}, {}, {}, {"7200", "7200_la", "7200_lv"}},
    {73, true, {"NORVIL73"}, {453, 2}, {kGen3Mid}, {kGpu490}},
    {74, true, {"NORVIL74"}, {456, 1}, {kGen3Mid}, {kGpu490}},
    {75, true, {"NORVIL75"}, {458, 1}, {kGen3Mid}, {kGpu490}},
    {76, true, {"NORVIL76"}, {460, 1}, {kGen3Mid}, {kGpu490}},
    {77, true, {"NORVIL77"}, {462, 1}, {kGen3Mid}, {kGpu490}},
    {78, true, {"NORVIL78", "NORVIL78P"}, {464, 5}, {kGen3Mid}, {kGpu490}},
    {79, true, {"NORVIL79"}, {470, 2}, {kGen3Mid}, {kGpu490}},
    {80, true, {"NORVIL80"}, {473, 3}, {kGen3Mid}, {kGpu490}},
    {81, true, {"NORVIL81", "NORVIL81P"}, {477, 5}, {kGen3Mid}, {kGpu490}},
    {82, true, {"NORVIL82", "NORVIL82P"}, {483, 1}, {kGen3High}, {kGpu490}},
    {83, true, {"NORVIL83"}, {485, 1}, {kGen3High}, {kGpu490}},
    {84, true, {"NORVIL84"}, {487, 1}, {kGen3High}, {kGpu490}},
    {85, true, {"NORVIL85"}, {489, 4}, {kGen3Signed}, {kGpu490}},
    {86, true, {"NORVIL86", "NORVIL86P"}, {494, 2}, {kGen3Top}, {kGpu880}},
    {87, true, {"SELMAR87", "SELMAR87P"}, {497, 1}, {kGen6Top}, {kGpu880}},
    {88, true, {"SELMAR88"}, {499, 1}, {kGen6Signed}, {kGpu880}, {}, {}, {"8800", "8800_la", "8800_lv", "8800_lxc"}},
    {89, true, {"HALDUR89"}, {501, 1}, {kGen4High}, {kGpu880}},
    {90, true, {"ORMEL90", "ORMEL90P"}, {503, 1}, {}, {kGpu880}},
    {91, true, {"HALDUR91"}, {505, 2}, {kGen4High}, {kGpu880}, {}, kPemlo73},
    {92, true, {"HALDUR92", "HALDUR92P"}, {508, 1}, {kGen4Top}, {kGpu880}, {}, kPemlo79},
    {93, true, {"PERVOK93", "PERVOK93P"}, {510, 1}, {kGen5High}, {kGpu880}, {}, kPemlo79},
    {94, true, {"SELMAR94", "SELMAR94P"}, {512, 2}, {kGen6Max}, {kGpu880}, {}, kPemlo79},
    {95, true, {"PERVOK95", "PERVOK95P"}, {515, 1}, {kGen5High}, {kGpu880}, {}, kPemlo79},
    {96, true, {"PERVOK96"}, {517, 3}, {kGen5High}, {kGpu880}, {}, kPemlo79},
    {97, true, {"SELMAR97", "SELMAR97P"}, {521, 3}, {kGen6Entry}, {kGpu880}, {}, kPemlo79},
    {98, true, {"SELMAR98", "SELMAR98P"}, {525, 5}, {kGen6Entry}, {kGpu880}, {}, kPemlo81},
    {99, true, {"SELMAR99"}, {531, 2}, {kGen6Entry}, {kGpu880}, {}, kPemlo81},
    {100, true, {"SELMAR100", "SELMAR100P"}, {534, 1}, {kGen6Mid}, {kGpu880}, {}, kPemlo81},
    {101, true, {"SELMAR101", "SELMAR101P"}, {536, 1}, {kGen6Mid}, {kGpu880}, {}, kPemlo81},
    {102, true, {"SELMAR102"}, {538, 5}, {kGen6Mid}, {kGpu880}, {}, kPemlo81},
    {kFourDomainSocModel, true, {"SELMAR103"}, {544, 1}, {kGen6Server, kGen6Auxiliary}, {kGpu860, kGpu860}},
    {104, true, {"SELMAR104", "SELMAR104P"}, {546, 5}, {kGen6Mid}, {kGpu880}, {}, kPemlo81},
    {105, true, {"SELMAR105", "SELMAR105P"}, {552, 3}, {kGen6Mid}, {kGpu880}, {}, kPemlo81},
    {106, true, {"SELMAR106"}, {556, 1}, {kGen6High}, {kGpu880}, {}, kPemlo83},
    {107, true, {"VORNIK107"}, {558, 1}, {kGen7Entry}, {kGpu880}, {}, kPemlo83},
    {108, true, {"SELMAR108", "SELMAR108P"}, {560, 2}, {kGen6Lite}, {kGpu880}, {}, kPemlo83},
    {109, true, {"VORNIK109"}, {563, 2}, {kGen7Mid}, {kGpu880}, {}, kPemlo83},
    {110, true, {"VORNIK110"}, {566, 2}, {kGen7Mid}, {kGpu880}, {}, kPemlo83},
    {kTwinDeviceSocModel, true, {"SELMAR111"}, {569, 4}, {kGen6Device}},
    {kDeviceSocModel, true, {"DRUVEL112"}, {574, 2}, {kGen8Device}},
    {kTwoDomainSocModel, true, {"VORNIK113"}, {577, 1}, {kGen7Top, kGen6Auxiliary}, {kGpu860}},
    {kHostSocModel, true, {"SELMAR114"}, {579, 2}, {kGen6Signed}, {kGpu880}},
};

constexpr uint32_t kFirstChipFamily = 105;

// clang-format off
constexpr std::array<int32_t, 78> chipFamilySocModels = {
     57,   0,   0,   0,   0,  16,  30,   0,   0,  34,   0,  45,  50,  // from 105
      0,   0,   0,  52,   0,  53,  55,   0,   0,  56,  62,   0,  63,  // from 118
      0,  64,  65,  67,  68,   0,   0,   0,  69,  70,   0,  72,  74,  // from 131
      0,  75,  78,  81,   0,  83,   0,  84,  87,   0,   0,  88,   0,  // from 144
     89,  92,  94,   0,  98, 100, 102,   0,   0,   0, 103, 104, 108,  // from 157
      0,   0,   0,   0,   0,   0,   0,   0,   0, 109, 110, 113, 114,  // from 170
};
// clang-format on
static_assert(chipFamilySocModels.front() == kDefaultSocModel);

}  // namespace

std::span<const SocRow> socRows() { return kSocRows; }

int32_t socModelOfChipFamily(uint32_t chipFamilyId) {
  const uint32_t index = chipFamilyId == 0 ? 0 : chipFamilyId - kFirstChipFamily;
  return index < chipFamilySocModels.size() ? chipFamilySocModels[index] : kUnknownSocModel;
}

}  // namespace soc
