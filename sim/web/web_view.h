// The simulated terminal in a browser: an HTTP server (cpp-httplib) that shows every plugged device
// as a panel, streams what crosses each node as server-sent events and lets a person act on the
// devices through the same model interface the tests use.
//
//   GET  /              the page (plain HTML, CSS and JavaScript built into the program)
//   GET  /state         a JSON snapshot of every device, the USB listing and the recent log
//   GET  /events        the live stream ("exchange", "bus" and "lost" events)
//   GET  /devices/ID/receipt/N.png, /devices/ID/paper.png, /devices/ID/display.png
//   POST /devices/ID/ACTION   unplug, plug, fault, printer, weight, card, ibutton, swipe
//
// Every request carries the run's token ("?token=" or the "X-Torvi-Token" header); without it the
// answer is 403.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/catalog.h"
#include "sim/observer.h"
#include "sim/terminal.h"

namespace httplib {
class Server;
}

namespace sim::web {

// One thing that crossed a node, or a change of the bus, as the stream tells it.
struct ViewEvent {
    std::uint64_t seq = 0;
    enum class Kind { Exchange, Bus } kind = Kind::Exchange;
    int panel = 0;
    int interface_number = -1;
    bool from_host = false;
    Bytes bytes;             // the first bytes of what crossed
    std::size_t length = 0;  // how many crossed
    Clock::time_point at{};
};

// The last events, for every reader at its own pace. Pushing never waits for a reader: the oldest
// event goes when the ring is full, and a reader that fell behind is told how many it lost.
class EventRing {
  public:
    explicit EventRing(std::size_t capacity) : capacity_(capacity) {}
    void Push(ViewEvent event);
    // Events from sequence number `from` on, waiting up to `wait` for the first; `lost` counts
    // those that were dropped before this reader saw them. `from` moves past what was returned.
    std::vector<ViewEvent> Take(std::uint64_t &from, std::size_t &lost, std::chrono::milliseconds wait);
    std::vector<ViewEvent> Recent(std::size_t n) const;
    std::uint64_t next_seq() const;
    // Returns every waiting reader and makes later waits return at once (the view stops).
    void WakeAll();

  private:
    const std::size_t capacity_;
    mutable std::mutex lock_;
    std::condition_variable pushed_;
    std::deque<ViewEvent> events_;
    std::uint64_t next_ = 1;
    bool woken_ = false;  // WakeAll: the view stops, readers return at once
};

struct WebOptions {
    std::string address = "127.0.0.1";
    int port = 0;               // 0: any free port
    std::string token;          // empty: a new random token
    std::size_t events = 8192;  // events the ring keeps
};

class WebView : public TerminalObserver {
  public:
    // Binds the listening socket at once (before the namespaces are entered, the socket stays in the
    // network the caller sees); Start() serves it. Throws std::runtime_error when it cannot bind.
    explicit WebView(WebOptions options);
    ~WebView() override;
    WebView(const WebView &) = delete;
    WebView &operator=(const WebView &) = delete;

    // Watches the terminal: call before its devices are plugged, so that every model is seen.
    void Watch(Terminal &terminal);
    void Start();
    void Stop();

    int port() const { return port_; }
    const std::string &token() const { return token_; }
    std::string url() const;

    // Devices plugged between these two calls came from `preset` with `arg`: the page can plug
    // them in again after unplugging them.
    void BeginPreset(const Preset &preset, const std::string &arg);
    void EndPreset();

    // TerminalObserver
    void Attached(DeviceModel &model, UsbDevice *device, int interface_number, SerialPeer *line) override;
    void Detaching(DeviceModel &model) override;
    void Changed() override;

    struct Panel;

  private:
    class Tap;
    void Routes();
    void PushBus();
    std::string StateJson();
    std::string EventJson(const ViewEvent &event);
    std::string Act(int id, const std::string &action, const std::map<std::string, std::string> &params,
                    int &status);

    WebOptions options_;
    std::string token_;
    int port_ = 0;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    Terminal *terminal_ = nullptr;
    // Shared with the models' taps: a model may still write after the view is gone.
    std::shared_ptr<EventRing> ring_;

    // Guards the panels. Never held while calling into the terminal (the terminal calls the
    // observer with its own lock held); held while reading a model's state.
    std::mutex lock_;
    std::map<int, std::shared_ptr<Panel>> panels_;
    int next_id_ = 1;
    const Preset *preset_ = nullptr;  // between BeginPreset and EndPreset
    std::string preset_arg_;
    std::mutex act_lock_;  // one action at a time
};

}  // namespace sim::web
