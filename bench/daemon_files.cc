/*
 * Hands decoding and energy writing to the daemon's own functions, converting between std::string
 * and C strings, and keeps no state between calls.
 */
#include "daemon_files.h"

#include "decode/decode.h"
#include "output/device_files.h"

bool daemon_value_text(const std::string& field, const std::string& id, const std::string& model, std::string& text) {
    char value[128];
    // A decode that succeeds but leaves an empty string also counts as no value; text is then left
    // untouched.
    if (!decode_value(field.c_str(), device_kind(id.c_str(), model.c_str()), value, sizeof value) || !value[0])
        return false;
    text = std::string(value) + "\n";
    return true;
}

void daemon_energy_file(const std::string& path, uint32_t count, unsigned imp) {
    write_energy(path.c_str(), pulses_to_wh(count, imp));
}
