// What a device is, from its ID and the board model the configuration gives
// it: the daemon decodes its replies by it, the recorder reads its value
// file by it.
#pragma once

namespace devices {

// The sensor family a device ID names by its first two characters.
enum Family { kNoFamily, kDs18s20, kDs18b20 };

// What the board model of the configuration makes of a device.
enum Board {
    kNoBoard,       // no board model: a plain sensor
    kPulseBoard,    // "KX-PC", "KX-CNT-2"
    kEnvBoard,      // "KX-ENV", "KX-H"
    kUnknownBoard,  // any other model: no value
};

struct DeviceKind {
    Board board;
    Family family;
};

// The board models the daemon decodes, each with what it makes of a device.
struct BoardModel {
    const char* model;
    Board board;
};
extern const BoardModel kBoardModels[];
extern const int kBoardModelCount;

// The kind of the device with this ID and board model (empty for none).
// Models are compared by their beginning: "KX-ENV-2b" is a "KX-ENV".
DeviceKind device_kind(const char* id, const char* sbm);

// The shape of a device's value file.
enum class ValueKind {
    None,        // the daemon writes no value file for it
    DS18S20,     // family 10 without a board model: "%.1f"
    DS18B20,     // family 28 without a board model: "%.3f"
    PulseBoard,  // counter;consumption;limit and a header line
    EnvBoard,    // temperature;rLf;rLi;rLq;limit and a header line
    PulseInput,  // the adapter's S0 inputs S01 and S02: the counter in Wh
};

// The value file's shape for the device with this ID ("S01"/"S02" for the
// pulse inputs, whose model is not looked at) and board model.
ValueKind value_kind(const char* id, const char* sbm);

}  // namespace devices
