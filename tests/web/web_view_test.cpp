// The web view's server as a browser or a script sees it: the token on every request, the state and
// the live stream of what the library exchanged with the models, and the actions a person takes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "TorviPeripheral.h"
#include "sim/catalog.h"
#include "sim/models/customer_display.h"
#include "sim/models/label_scale_board.h"
#include "sim/models/rfid_reader.h"
#include "sim/terminal.h"
#include "web_view.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The test's network namespace is new: its loopback device is down until brought up.
void BringLoopbackUp() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    ASSERT_EQ(ioctl(fd, SIOCGIFFLAGS, &ifr), 0);
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ASSERT_EQ(ioctl(fd, SIOCSIFFLAGS, &ifr), 0);
    close(fd);
}

class WebView : public testing::Test {
  protected:
    void SetUp() override {
        BringLoopbackUp();
        sim::web::WebOptions options;
        options.events = 64;
        view_ = std::make_unique<sim::web::WebView>(options);
        view_->Watch(terminal_);
        view_->Start();
        client_ = std::make_unique<httplib::Client>("127.0.0.1", view_->port());
        client_->set_read_timeout(5, 0);
        headers_ = {{"X-Torvi-Token", view_->token()}};
    }
    void TearDown() override {
        AL_CDx_Close();
        view_.reset();
    }

    // Plugs a preset's devices as torvi-sim does, so that the page can plug them in again.
    void PlugPreset(const char *name) {
        const sim::Preset *preset = sim::FindPreset(name);
        ASSERT_NE(preset, nullptr) << name;
        view_->BeginPreset(*preset, "");
        preset->add(terminal_, "");
        view_->EndPreset();
    }

    json State() {
        auto res = client_->Get("/state", headers_);
        EXPECT_TRUE(res);
        if (!res) return json::object();
        EXPECT_EQ(res->status, 200);
        return json::parse(res->body);
    }
    // The first panel of that kind in the state.
    static json PanelOf(const json &state, const std::string &kind) {
        for (const auto &d : state["devices"])
            if (d["kind"] == kind && d["plugged"] == true) return d;
        return json();
    }
    int Post(const std::string &path, const std::string &body = "") {
        auto res = client_->Post(path, headers_, body, "application/x-www-form-urlencoded");
        return res ? res->status : -1;
    }

    static sim::Terminal::Options Presets() {
        sim::Terminal::Options o;
        o.next_free_port = true;  // as torvi-sim: every preset gets a port of its own
        return o;
    }

    sim::Terminal terminal_{Presets()};
    std::unique_ptr<sim::web::WebView> view_;
    std::unique_ptr<httplib::Client> client_;
    httplib::Headers headers_;
};

TEST_F(WebView, EveryRequestWithoutTheRunsTokenIsRefused) {
    PlugPreset("customer-display");
    const int id = PanelOf(State(), "display")["id"];
    const std::string unplug = "/devices/" + std::to_string(id) + "/unplug";
    struct Case {
        const char *name;
        httplib::Headers headers;
        std::string query;
    };
    const std::string other(view_->token().size(), '0');
    const std::vector<Case> refused = {
        {"no token", {}, ""},
        {"another token", {{"X-Torvi-Token", other}}, "?token=" + other},
        {"the token's first half", {}, "?token=" + view_->token().substr(0, 16)},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.name);
        for (const std::string path : {"/", "/state", "/app.js", "/devices/1/display.png"}) {
            auto res = client_->Get(path + c.query, c.headers);
            ASSERT_TRUE(res) << path;
            EXPECT_EQ(res->status, 403) << path;
            EXPECT_EQ(res->body.find("TOTAL"), std::string::npos);
        }
        auto res = client_->Post(unplug + c.query, c.headers, "", "application/x-www-form-urlencoded");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 403);
    }
    EXPECT_EQ(PanelOf(State(), "display")["plugged"], true) << "a refused unplug left the device alone";

    // The token in the query (as the printed address has it) or in the header.
    auto page = client_->Get("/?token=" + view_->token());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("app.js?token=" + view_->token()), std::string::npos);
    EXPECT_EQ(client_->Get("/app.js", headers_)->status, 200);
}

TEST_F(WebView, StateAndStreamShowWhatTheLibrarySentTheDisplay) {
    PlugPreset("customer-display");
    // The stream, read as a browser reads it, from before the first exchange.
    std::string streamed;
    std::mutex streamed_lock;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        httplib::Client c("127.0.0.1", view_->port());
        c.Get("/events?token=" + view_->token(), [&](const char *data, size_t n) {
            std::lock_guard<std::mutex> guard(streamed_lock);
            streamed.append(data, n);
            return !done.load();
        });
    });
    std::this_thread::sleep_for(200ms);  // the reader's request is in before the display is used

    const std::string total = "TOTAL 6.80";
    ASSERT_EQ(AL_CDx_Open(0, nullptr), 0);
    ASSERT_EQ(AL_CDx_SetBacklight(1), 0);
    ASSERT_EQ(AL_CDx_AllOn(), 0);
    ASSERT_EQ(
        AL_CDx_WriteMsg(reinterpret_cast<const uint8_t *>(total.data()), static_cast<int>(total.size())), 0);

    const json display = PanelOf(State(), "display")["display"];
    EXPECT_EQ(display["text"], total);
    EXPECT_EQ(display["backlight"], true);
    ASSERT_EQ(display["dots"].size(), display["height"].get<std::size_t>());
    EXPECT_EQ(display["dots"][0].get<std::string>().size(), display["width"].get<std::size_t>());
    EXPECT_EQ(display["dots"][0].get<std::string>().find('0'), std::string::npos) << "all dots on";

    // "TOTAL 6.80" crossed as a Kb4n request with a good checksum, and the display acknowledged.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    json request, reply;
    while (std::chrono::steady_clock::now() < deadline && (request.is_null() || reply.is_null())) {
        std::this_thread::sleep_for(50ms);
        std::lock_guard<std::mutex> guard(streamed_lock);
        request = reply = json();
        for (std::size_t at = 0; (at = streamed.find("data: ", at)) != std::string::npos;) {
            const std::size_t end = streamed.find("\n\n", at);
            if (end == std::string::npos) break;
            const json e = json::parse(streamed.substr(at + 6, end - at - 6));
            at = end;
            if (e["kind"] != "exchange" || e["device_kind"] != "display") continue;
            if (e["direction"] == "request" &&
                e["bytes"].get<std::string>().find("54 4F 54 41 4C") != std::string::npos)
                request = e;
            if (!request.is_null() && reply.is_null() && e["direction"] == "reply") reply = e;
        }
    }
    done = true;
    ASSERT_FALSE(request.is_null()) << streamed;
    EXPECT_EQ(request["decoded"]["frame"], "Kb4n request");
    EXPECT_EQ(request["decoded"]["checksum"], "good");
    EXPECT_EQ(request["decoded"]["command"], 0x1F);
    ASSERT_FALSE(reply.is_null()) << streamed;
    EXPECT_EQ(reply["decoded"]["status"], 0x1F);
    EXPECT_EQ(reply["decoded"]["checksum"], "good");
    // The stream ends at the next event or idle line once the reader lets go.
    AL_CDx_Clear();
    reader.join();

    // A page opened later asks for what happened before it.
    std::string history;
    httplib::Client late("127.0.0.1", view_->port());
    late.Get("/events?recent=3&token=" + view_->token(), [&](const char *data, size_t n) {
        history.append(data, n);
        return history.find("id: ") == std::string::npos;  // the first batch is enough
    });
    std::size_t events = 0;
    for (std::size_t at = 0; (at = history.find("\nevent: ", at)) != std::string::npos; ++at) ++events;
    EXPECT_EQ(events, 3u) << history;

    auto png = client_->Get(
        "/devices/" + std::to_string(PanelOf(State(), "display")["id"].get<int>()) + "/display.png",
        headers_);
    ASSERT_TRUE(png);
    EXPECT_EQ(png->status, 200);
    EXPECT_EQ(png->body.substr(1, 3), "PNG");
}

TEST_F(WebView, ActionsReachTheModelsAsTheLibrarySeesThem) {
    PlugPreset("customer-display");
    PlugPreset("label-scale");
    PlugPreset("rfid-reader");
    PlugPreset("label-printer");
    json state = State();
    const auto labelled = std::count_if(state["devices"].begin(), state["devices"].end(),
                                        [](const json &d) { return d.contains("labels"); });
    EXPECT_EQ(labelled, 1) << "the label printer's board shows its labels and downloads";
    const std::string display = "/devices/" + std::to_string(PanelOf(state, "display")["id"].get<int>());
    const std::string scale = "/devices/" + std::to_string(PanelOf(state, "scale")["id"].get<int>());
    const std::string rfid = "/devices/" + std::to_string(PanelOf(state, "rfid")["id"].get<int>());

    // Faults on the next reply reach the library as a failed exchange, then the display answers again.
    ASSERT_EQ(AL_CDx_Open(0, nullptr), 0);
    for (const char *fault : {"kind=drop", "kind=corrupt", "kind=delay&ms=400"}) {
        SCOPED_TRACE(fault);
        ASSERT_EQ(Post(display + "/fault", fault), 200);
        EXPECT_NE(AL_CDx_Clear(), 0);
        std::this_thread::sleep_for(500ms);  // a late reply lands before the next request
        EXPECT_EQ(AL_CDx_Clear(), 0);
    }

    // Unplugged from the page, the library finds the display gone; plugged in again, it opens.
    ASSERT_EQ(Post(display + "/unplug"), 200);
    EXPECT_EQ(AL_CDx_Clear(), AL_ERR_NOT_OPEN);
    AL_CDx_Close();
    state = State();
    EXPECT_TRUE(PanelOf(state, "display").is_null());
    EXPECT_EQ(state["usb"]["listing"].get<std::string>().find("Customer Display"), std::string::npos);
    EXPECT_EQ(Post(display + "/fault", "kind=drop"), 400) << "an unplugged device takes no fault";
    ASSERT_EQ(Post(display + "/plug"), 200);
    const json replugged = PanelOf(State(), "display");
    ASSERT_FALSE(replugged.is_null());
    EXPECT_EQ(Post(display + "/plug"), 404) << "the new device has a panel of its own";
    const std::string display2 = "/devices/" + std::to_string(replugged["id"].get<int>());
    ASSERT_EQ(AL_CDx_Open(0, nullptr), 0);
    EXPECT_EQ(AL_CDx_Clear(), 0);

    // A weight put on the scale, a card held to the reader: the models hold them.
    ASSERT_EQ(Post(scale + "/weight", "kg=1.250"), 200);
    state = State();
    EXPECT_EQ(PanelOf(state, "scale")["scale"]["gross"], 1250);
    ASSERT_EQ(Post(rfid + "/card", "remove=1"), 200);
    ASSERT_EQ(Post(rfid + "/card", "serial=0A0B0C0D"), 200);
    const json cards = PanelOf(State(), "rfid")["rfid"]["cards"];
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0]["serial"], "0A0B0C0D");
    ASSERT_EQ(cards[0]["blocks"].size(), 64u);
    EXPECT_EQ(cards[0]["blocks"][0].get<std::string>().substr(0, 8), "0A0B0C0D")
        << "block 0 holds the serial";

    struct Bad {
        std::string path;
        std::string body;
        int status;
    };
    const std::vector<Bad> bad = {
        {scale + "/weight", "kg=1.2x", 400},       {scale + "/weight", "kg=nan", 400},
        {scale + "/weight", "kg=1e9", 400},        {rfid + "/card", "serial=0A0B0C", 400},
        {rfid + "/card", "serial=ZZ0B0C0D", 400},  {display2 + "/fault", "kind=flood", 400},
        {scale + "/card", "serial=0A0B0C0D", 400}, {"/devices/999/unplug", "", 404},
    };
    for (const Bad &b : bad) EXPECT_EQ(Post(b.path, b.body), b.status) << b.path << " " << b.body;
    EXPECT_EQ(PanelOf(State(), "scale")["scale"]["gross"], 1250) << "refused weights change nothing";
}

TEST_F(WebView, AStalledBrowserNeverHoldsTheTerminalUp) {
    PlugPreset("customer-display");
    // A browser that asks for the stream and then reads nothing: the server's writes to it stall.
    const int stalled = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(stalled, 0);
    int small = 4096;
    ASSERT_EQ(setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(view_->port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(stalled, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    const std::string request = "GET /events?token=" + view_->token() + " HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(write(stalled, request.data(), request.size()), static_cast<ssize_t>(request.size()));

    ASSERT_EQ(AL_CDx_Open(0, nullptr), 0);
    // Far more events than the socket holds: every exchange is answered, another browser is served.
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(AL_CDx_Clear(), 0) << "exchange " << i;
    EXPECT_EQ(PanelOf(State(), "display")["plugged"], true);
    close(stalled);
}

TEST_F(WebView, TheTerminalOutlivesItsView) {
    // The scale board sends weight reports unasked: its model writes on after the view went.
    PlugPreset("label-scale");
    auto line = terminal_.Serials().at(0);
    view_.reset();
    std::this_thread::sleep_for(100ms);
    terminal_.RemoveSerial(line);  // the model stops: nothing of the view is touched any more
    EXPECT_TRUE(terminal_.Serials().empty());
}

TEST(EventRing, AReaderThatFellBehindLosesTheOldestEventsNotThePushers) {
    sim::web::EventRing ring(16);
    std::uint64_t from = ring.next_seq();
    for (int i = 0; i < 100; ++i) ring.Push({});  // nobody reads: every push returns at once
    std::size_t lost = 0;
    std::vector<sim::web::ViewEvent> got = ring.Take(from, lost, 0ms);
    EXPECT_EQ(lost, 84u);
    ASSERT_EQ(got.size(), 16u);
    EXPECT_EQ(got.front().seq, 85u);
    EXPECT_EQ(got.back().seq, 100u);
    EXPECT_EQ(from, 101u);
    got = ring.Take(from, lost, 10ms);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(lost, 0u);
}

}  // namespace
