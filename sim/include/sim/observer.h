// Observers of the simulated terminal: what a viewer (torvi-sim --web) learns of the devices as
// they are plugged, attached and exchange bytes with the library.
//
// Every call comes on the thread that caused it (a model's own thread, a test's, the terminal's
// owner) and must return at once: an observer queues what it needs and never blocks a model.
#pragma once

#include <cstdint>
#include <span>

#include "sim/model.h"

namespace sim {

class SerialPeer;
class UsbDevice;

// Bytes on a model's node, in the order they crossed it.
class ExchangeObserver {
  public:
    virtual ~ExchangeObserver() = default;
    // `from_host`: a request as the model took it (report ID included); else what the model wrote
    // (a reply, an unasked report, or one piece of a split reply).
    virtual void Exchange(bool from_host, std::span<const std::uint8_t> bytes, Clock::time_point at) = 0;
};

class TerminalObserver {
  public:
    virtual ~TerminalObserver() = default;
    // A model is about to start on a USB interface (`device` set) or a serial line (`line` set).
    // The observer may give the model its ExchangeObserver here.
    virtual void Attached(DeviceModel &model, UsbDevice *device, int interface_number, SerialPeer *line) = 0;
    // The model stops and is destroyed after this returns: the observer lets go of it.
    virtual void Detaching(DeviceModel &model) = 0;
    // The bus or the serial lines changed (a plug, an unplug, a line added or removed).
    virtual void Changed() = 0;
};

}  // namespace sim
