// The udev rules that give the peripherals' nodes to the group "torvi", applied as udev applies them
// to the nodes of the simulated terminal: KERNEL and SUBSYSTEM of the node, ATTRS{} looked up in the
// node's sysfs directory and its parents, globs with '|' alternatives, GOTO and LABEL. A key or an
// operator the evaluator does not know fails the test, so the file stays within what it checks.
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sim/models/customer_display.h"
#include "sim/models/receipt_printer.h"
#include "sim/terminal.h"

namespace {

// One condition or assignment of a rule; attr stays empty for a key written without braces.
struct Key {
    std::string name;  // ACTION, KERNEL, SUBSYSTEM, ATTRS, GROUP, MODE, GOTO, LABEL
    std::string attr;  // ATTRS{attr}
    std::string op;    // ==, !=, =
    std::string value;
};
using Rule = std::vector<Key>;

// Turns each line that is neither empty nor a comment into one Rule, in file order, which Apply
// depends on. Problems are reported with EXPECT, so reading goes on and one run lists all the bad
// lines.
std::vector<Rule> ReadRules(const std::string &path) {
    std::ifstream in(path);
    EXPECT_TRUE(in) << path;
    std::vector<Rule> rules;
    // Groups 1, 3, 4 and 5 are name, attribute, operator and value: ATTRS{x}=="a*", gives ATTRS,
    // x, == and a*. A key must end in a comma or at the end of the line.
    static const std::regex kKey(R"(\s*([A-Z]+)(\{([A-Za-z0-9_]+)\})?(==|!=|=)\"([^\"]*)\"\s*(,|$))");
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        Rule rule;
        std::smatch m;
        std::string rest = line;
        // match_continuous ties each match to the start of rest; without it the search would jump
        // over text it cannot read, and the check below would miss it.
        while (!rest.empty() && std::regex_search(rest, m, kKey, std::regex_constants::match_continuous)) {
            // The key is copied before rest changes, because m points into rest.
            rule.push_back({m[1], m[3], m[4], m[5]});
            rest = m.suffix();
        }
        EXPECT_TRUE(rest.find_first_not_of(" \t") == std::string::npos) << "cannot read: " << line;
        for (const Key &k : rule) {
            static const std::vector<std::string> kKnown = {"ACTION", "KERNEL", "SUBSYSTEM", "ATTRS",
                                                            "GROUP",  "MODE",   "GOTO",      "LABEL"};
            EXPECT_NE(std::find(kKnown.begin(), kKnown.end(), k.name), kKnown.end())
                << k.name << " in " << line;
            const bool assignment =
                k.name == "GROUP" || k.name == "MODE" || k.name == "GOTO" || k.name == "LABEL";
            // Holds both ways: the four assignments take only =, and the conditions take only ==
            // or !=.
            EXPECT_EQ(assignment, k.op == "=") << line;
        }
        rules.push_back(rule);
    }
    return rules;
}

// True if one alternative matches the whole text: "a*|b" accepts "abc" and "b" but not "bc". With
// no fnmatch flags, * also matches a slash. An empty pattern yields no alternative and so matches
// nothing, not even empty text.
bool Glob(const std::string &pattern, const std::string &text) {
    std::stringstream alternatives(pattern);
    for (std::string alt; std::getline(alternatives, alt, '|');) {
        if (fnmatch(alt.c_str(), text.c_str(), 0) == 0) {
            return true;
        }
    }
    return false;
}

// One device event as udev sees it.
struct Event {
    std::string action = "add";
    std::string subsystem;
    std::string kernel;
    std::string sysfs;  // the node's sysfs directory; empty: no attributes
};

// The nearest directory that has the file wins, and only its first line is returned. For /sys/a/b
// the walk tries /sys/a/b, then /sys/a, and stops at /sys. The path must be absolute, since each
// step cuts at the last slash.
std::optional<std::string> Attribute(const std::string &sysfs, const std::string &name) {
    for (std::string dir = sysfs; dir.size() > std::string("/sys").size();
         dir = dir.substr(0, dir.rfind('/'))) {
        std::ifstream in(dir + "/" + name);
        if (in) {
            std::string value;
            std::getline(in, value);
            return value;
        }
    }
    return std::nullopt;
}

// An empty field means that no matching rule set it.
struct Outcome {
    std::string group;
    std::string mode;
};

// Runs the rules in order, so a later match overwrites the group or mode of an earlier one.
Outcome Apply(const std::vector<Rule> &rules, const Event &e) {
    Outcome out;
    std::string skip_to;
    for (const Rule &rule : rules) {
        if (!skip_to.empty()) {
            // LABEL ends a skip only as the first key of its rule, and the other keys of that rule
            // are not applied. If the label never comes, all remaining rules are skipped.
            if (!rule.empty() && rule[0].name == "LABEL" && rule[0].value == skip_to) {
                skip_to.clear();
            }
            continue;
        }
        bool match = true;
        for (const Key &k : rule) {
            if (k.op == "=") {
                continue;
            }
            // Stays unset when the attribute is not found, which fails == but satisfies !=.
            std::optional<std::string> actual;
            if (k.name == "ACTION") actual = e.action;
            if (k.name == "KERNEL") actual = e.kernel;
            if (k.name == "SUBSYSTEM") actual = e.subsystem;
            if (k.name == "ATTRS" && !e.sysfs.empty()) actual = Attribute(e.sysfs, k.attr);
            const bool hit = actual && Glob(k.value, *actual);
            match = match && (k.op == "==" ? hit : !hit);
        }
        if (!match) {
            continue;
        }
        // Assignments wait until every condition has been checked, since they may stand before one
        // in the line. A rule without conditions always gets here. GOTO takes effect from the next
        // rule.
        for (const Key &k : rule) {
            if (k.name == "GROUP") out.group = k.value;
            if (k.name == "MODE") out.mode = k.value;
            if (k.name == "GOTO") skip_to = k.value;
        }
    }
    return out;
}

// The node of an interface as udev announces it: hidraw/hidrawN or usbmisc/lpN.
Event NodeEvent(const sim::UsbInterface &intf) {
    Event e;
    const std::string dir = intf.node_sysfs;
    // A directory ending in hidraw/hidraw0 gives kernel hidraw0 and, from the parent's name,
    // subsystem hidraw.
    e.kernel = dir.substr(dir.rfind('/') + 1);
    const std::string parent = dir.substr(0, dir.rfind('/'));
    e.subsystem = parent.substr(parent.rfind('/') + 1);
    e.sysfs = dir;
    return e;
}

class UdevRules : public ::testing::Test {
  protected:
    // Read again for each test, as gtest builds a new fixture every time.
    std::vector<Rule> rules_ = ReadRules(TORVI_UDEV_RULES);
    sim::Terminal terminal_;
};

TEST_F(UdevRules, PeripheralNodesGoToTheGroup) {
    sim::UsbDeviceSpec printer = sim::ReceiptPrinterSpec();
    printer.port = sim::kAnyPort;
    auto p = terminal_.Plug(printer);
    sim::UsbDeviceSpec display = sim::CustomerDisplaySpec();
    display.port = sim::kAnyPort;
    auto d = terminal_.Plug(display);
    sim::UsbDeviceSpec boot = sim::HidDeviceSpec(0x1234, 0x0B00, "TORVI BOOT  HID");
    boot.port = sim::kAnyPort;
    auto b = terminal_.Plug(boot);

    for (const sim::UsbInterface *intf :
         {p->Interface(0), p->Interface(1), d->Interface(0), b->Interface(0)}) {
        const Event e = NodeEvent(*intf);
        // Stops the test if the path did not split into an expected subsystem, since the group
        // checks would then say little.
        ASSERT_TRUE(e.subsystem == "hidraw" || e.subsystem == "usbmisc") << intf->node_sysfs;
        const Outcome o = Apply(rules_, e);
        EXPECT_EQ(o.group, "torvi") << intf->node_sysfs;
        EXPECT_EQ(o.mode, "0660") << intf->node_sysfs;
        // Only the action differs, so an empty group here shows that the assignment depends on it.
        Event removed = e;
        removed.action = "remove";
        EXPECT_EQ(Apply(rules_, removed).group, "");
    }
}

// Plugs in a HID device and a printer with other ids and names, so rules that matched on the kind
// of node alone would fail here.
TEST_F(UdevRules, OtherDevicesAreLeftAlone) {
    sim::UsbDeviceSpec keyboard = sim::HidDeviceSpec(0x04d9, 0x1603, "USB Keyboard", "Acme");
    keyboard.port = sim::kAnyPort;
    auto k = terminal_.Plug(keyboard);
    sim::UsbDeviceSpec printer = sim::PrinterDeviceSpec(0x04b8, 0x0202, "Office Printer", "Acme");
    printer.port = sim::kAnyPort;
    auto p = terminal_.Plug(printer);
    for (const sim::UsbInterface *intf : {k->Interface(0), p->Interface(0)}) {
        EXPECT_EQ(Apply(rules_, NodeEvent(*intf)).group, "") << intf->node_sysfs;
    }
}

TEST_F(UdevRules, TheLabelScaleSerialLine) {
    struct Case {
        const char *kernel;
        const char *group;
    };
    for (const Case &c : {Case{"ttyAPP1", "torvi"}, Case{"ttyAPP0", "torvi"}, Case{"ttyS0", ""},
                          Case{"ttyUSB0", ""}, Case{"tty1", ""}}) {
        // sysfs stays empty, so an ATTRS condition with == cannot match and the name, subsystem
        // and action have to decide.
        Event e;
        e.subsystem = "tty";
        e.kernel = c.kernel;
        EXPECT_EQ(Apply(rules_, e).group, c.group) << c.kernel;
    }
}

}  // namespace
