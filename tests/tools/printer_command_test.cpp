// printer_command_tool against the printer node it writes to.
#include <gtest/gtest.h>

#include "tool_sandbox.h"

namespace {

using tooltest::RunResult;
using tooltest::ToolSandbox;
using PrinterNode = ToolSandbox::PrinterNode;

// Runs once without arguments and once with three, each time in a fresh sandbox, so the second
// pass cannot succeed on a block left by the first.
TEST(PrinterCommandTool, SendsTheCommandBlockAndIgnoresArguments) {
    for (const std::vector<std::string> &args : {std::vector<std::string>{}, {"--help", "-x", "/dev/null"}}) {
        ToolSandbox box;
        box.set_printer_node(PrinterNode::capture_file);
        const RunResult r = box.run(PRINTER_COMMAND_TOOL, args);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "");
        const std::string block = box.printer_file();
        // Stops the test on a block of another size, before its first two bytes are indexed.
        ASSERT_EQ(block.size(), 76u);
        // Plain char may be signed, and 0xFF would then compare as -1 against 255, hence the cast.
        EXPECT_EQ(static_cast<unsigned char>(block[0]), 0xFF);
        EXPECT_EQ(static_cast<unsigned char>(block[1]), 0x01);
    }
}

// The block is written at the start of the node, never appended behind what was there.
TEST(PrinterCommandTool, WritesFromTheStartOfTheNode) {
    ToolSandbox box;
    box.set_printer_node(PrinterNode::capture_file);
    // Longer than the 76-byte block: truncation would leave 76 bytes and appending 176, while
    // overwriting in place keeps 100 with 24 old ones at the end.
    box.seed_printer_file(std::string(100, 'x'));
    const RunResult r = box.run(PRINTER_COMMAND_TOOL, {});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    const std::string contents = box.printer_file();
    ASSERT_EQ(contents.size(), 100u);
    EXPECT_EQ(static_cast<unsigned char>(contents[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(contents[1]), 0x01);
    EXPECT_EQ(contents.substr(76), std::string(24, 'x'));
}

struct UnopenableNode {
    const char *name;
    PrinterNode node;
};

// googletest finds this by argument-dependent lookup and shows the case's name instead of the
// struct's raw bytes.
void PrintTo(const UnopenableNode &c, std::ostream *os) {
    *os << c.name;
}

class PrinterCommandToolUnopenable : public testing::TestWithParam<UnopenableNode> {};

TEST_P(PrinterCommandToolUnopenable, ReportsAndExits255WritingNothing) {
    ToolSandbox box;
    box.set_printer_node(GetParam().node);
    // This file is bound at the node in the read-only case; in the other two it stays unbound in
    // the sandbox folder.
    box.seed_printer_file("old");
    box.add_probe("/dev/printer_0");
    const RunResult r = box.run(PRINTER_COMMAND_TOOL, {});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Failed to open /dev/printer_0.\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(box.printer_file(), "old");
    ASSERT_EQ(r.probes.size(), 1u);
    // Looked up inside the namespace after the run: false for Missing, true for Directory and
    // ReadOnly, whose node is there from the start.
    EXPECT_EQ(r.probes[0], GetParam().node != PrinterNode::missing) << "the node must not be created";
}

INSTANTIATE_TEST_SUITE_P(Nodes, PrinterCommandToolUnopenable,
                         testing::Values(UnopenableNode{"Missing", PrinterNode::missing},
                                         UnopenableNode{"Directory", PrinterNode::directory},
                                         UnopenableNode{"ReadOnly", PrinterNode::read_only_file}),
                         [](const testing::TestParamInfo<UnopenableNode> &i) { return i.param.name; });

// A device that takes nothing (here the node is /dev/full) is reported, not passed off as sent.
TEST(PrinterCommandTool, ReportsAFailedWrite) {
    ToolSandbox box;
    // Opening /dev/full succeeds and writing to it fails with ENOSPC, so the program gets past its
    // open and must notice the write's result.
    box.set_printer_node(PrinterNode::full_device);
    const RunResult r = box.run(PRINTER_COMMAND_TOOL, {});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Failed to write /dev/printer_0.\n");
}

}  // namespace
