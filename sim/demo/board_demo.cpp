// The demo's board step: the HID peripheral beeps and tells its firmware version; the co-processor
// gives its clock, temperatures and identity; the power supply and battery state and the MAC address
// come from the operating system. Its devices go on ports 5 and 6 and leave again at the end.
#include <cstdio>
#include <cstdlib>

#include "TorviPeripheral.h"
#include "sim/demo/demo_steps.h"
#include "sim/models/coprocessor.h"
#include "sim/models/hid_peripheral.h"
#include "sim/models/power_supply.h"
#include "sim/terminal.h"

namespace {

int board_step(sim::Terminal &terminal) {
    int failed = 0;
    std::printf(
        "A HID peripheral on port 6, then the board's co-processor on port 5, its power supply and\n"
        "eth0.\n\n");

    // A request without descriptor takes the first listed peripheral, so the HID peripheral comes alone.
    auto peripheral = terminal.Plug(sim::HidPeripheralSpec(6));
    auto &model = terminal.Attach<sim::HidPeripheralModel>(*peripheral, 0);
    const int beep = AL_Buzzer_Beep(2);
    std::printf(
        "AL_Buzzer_Beep(2) = %d: one beep of kind 2 (the kinds 1 to 5 are the peripheral's own sounds);\n"
        "    the peripheral got %zu beep request(s)\n",
        beep, model.Beeps().size());
    std::printf("AL_GetFirmwareVersion(NULL) = \"%s\"\n", AL_GetFirmwareVersion(nullptr));
    failed += beep != 0 || model.Beeps().size() != 1;
    terminal.Unplug(peripheral);

    sim::CoprocessorBoard::Options options;
    options.port = 5;
    sim::CoprocessorBoard board(terminal, options);
    std::printf("AL_Version() = \"%s\"\n", AL_Version());
    const int test = AL_CommTest(nullptr);
    const int buzzer = AL_BuzzerOn();
    AL_BuzzerOff();
    std::printf("AL_CommTest(NULL) = %d, AL_BuzzerOn() = %d\n", test, buzzer);
    std::uint8_t head[2] = {};
    std::uint8_t air[2] = {};
    std::uint8_t clock[7] = {};
    const int temperatures = AL_GetPrnHeadTemperature(head, 2) | AL_GetSurroundingTemperature(air, 2);
    const int time = AL_GetM3RTCTime(clock, 7);
    // The library passes these bytes on as the co-processor sends them; the simulated co-processor
    // sends temperatures as big-endian tenths of a degree and its clock as BCD digits.
    std::printf("temperatures: print head %02X %02X = %.1f °C, surroundings %02X %02X = %.1f °C\n", head[0],
                head[1], ((head[0] << 8) | head[1]) / 10.0, air[0], air[1], ((air[0] << 8) | air[1]) / 10.0);
    std::printf("co-processor clock:");
    for (std::uint8_t b : clock) {
        std::printf(" %02X", b);
    }
    static const char *const kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                        "Thursday", "Friday", "Saturday"};
    std::printf(
        " = 20%02X-%02X-%02X %02X:%02X:%02X, %s (BCD: year, month, day, hours, minutes, seconds, weekday)",
        clock[0], clock[1], clock[2], clock[3], clock[4], clock[5], clock[6] < 7 ? kDays[clock[6]] : "?");
    std::printf("\nAL_GetOEMName() = \"%s\", AL_GetMachineID() = \"%s\"\n", AL_GetOEMName(),
                AL_GetMachineID());
    failed += test != 0 || buzzer != 0 || temperatures != 0 || time != 0;

    sim::PowerSupply supply(terminal, sim::PowerVariant::DollarCove);
    supply.Set(sim::PowerAttribute::Status, "Discharging\n");
    supply.Set(sim::PowerAttribute::Online, "0\n");
    supply.Set(sim::PowerAttribute::Capacity, "64\n");
    const int capacity = AL_GetBattCapacity();
    std::printf(
        "AL_GetPowerType() = %d (1: on battery), AL_GetBattStatus() = %d (0: discharging), "
        "AL_GetBattCapacity() = %d %%\n",
        AL_GetPowerType(), AL_GetBattStatus(), capacity);
    failed += capacity != 64;

    sim::IfconfigStandIn ifconfig(terminal);
    ifconfig.SetOutput("eth0      Link encap:Ethernet  HWaddr 00:1A:2B:3C:4D:5E\n");
    byte_buffer *mac = GetMac();
    std::printf("GetMac() = ");
    if (mac != nullptr && mac->size == 6) {
        std::printf("%02X:%02X:%02X:%02X:%02X:%02X\n", mac->data[0], mac->data[1], mac->data[2], mac->data[3],
                    mac->data[4], mac->data[5]);
    } else {
        std::printf("(none)\n");
        ++failed;
    }
    if (mac != nullptr) {
        std::free(mac->data);
        std::free(mac);
    }
    board.Unplug();
    return failed == 0 ? 0 : 1;
}

const bool kRegistered = demo::RegisterStep(30, "terminal board", board_step);

}  // namespace
