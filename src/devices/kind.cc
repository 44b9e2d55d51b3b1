/*
 * Classifies a device by the first two characters of its ID and the beginning of its board model.
 * device_kind keeps both results side by side, and value_kind turns them into one file shape, in
 * which a board model outranks the sensor family.
 */
#include "devices/kind.h"

#include <cstring>

#include "devices/names.h"

namespace devices {

// The first match wins, so a model that begins with another entry's model must stand before that
// entry.
const BoardModel kBoardModels[] = {
    {"KX-PC", kPulseBoard},
    {"KX-CNT-2", kPulseBoard},
    {"KX-ENV", kEnvBoard},
    {"KX-H", kEnvBoard},
};
const int kBoardModelCount = sizeof kBoardModels / sizeof kBoardModels[0];

namespace {

// A configured model shorter than the entry fails at its terminating NUL: "KX-E" is no "KX-ENV".
bool model_is(const char* sbm, const char* model) { return strncmp(sbm, model, strlen(model)) == 0; }

Family family_of(const char* id) {
    if (id[0] == '1' && id[1] == '0') return kDs18s20;
    if (id[0] == '2' && id[1] == '8') return kDs18b20;
    return kNoFamily;
}

}  // namespace

DeviceKind device_kind(const char* id, const char* sbm) {
    DeviceKind k = {kNoBoard, family_of(id)};
    if (sbm[0]) {
        k.board = kUnknownBoard;
        for (int i = 0; i < kBoardModelCount; ++i)
            if (model_is(sbm, kBoardModels[i].model)) {
                k.board = kBoardModels[i].board;
                break;
            }
    }
    return k;
}

ValueKind value_kind(const char* id, const char* sbm) {
    if (is_pulse_input(id)) return ValueKind::PulseInput;
    DeviceKind k = device_kind(id, sbm);
    switch (k.board) {
    case kPulseBoard: return ValueKind::PulseBoard;
    case kEnvBoard: return ValueKind::EnvBoard;
    case kUnknownBoard: return ValueKind::None;
    case kNoBoard: break;
    }
    if (k.family == kDs18s20) return ValueKind::DS18S20;
    if (k.family == kDs18b20) return ValueKind::DS18B20;
    return ValueKind::None;
}

}  // namespace devices
