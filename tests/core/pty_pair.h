// A pseudo-terminal pair standing in for a serial peer: the library opens the slave by its path, the
// test plays the peripheral on the master.
#pragma once

#include <termios.h>

#include <cstdint>
#include <string>
#include <vector>

namespace torvi_test {

class PtyPair {
  public:
    PtyPair();
    PtyPair(const PtyPair &) = delete;
    PtyPair &operator=(const PtyPair &) = delete;
    ~PtyPair();

    const std::string &path() const { return path_; }
    int master() const { return master_; }
    // A descriptor of the slave held by the test, to read the line's attributes.
    int slave() const { return slave_; }
    termios attributes() const;
    void set_attributes(const termios &t) const;

    void send(const std::vector<std::uint8_t> &bytes) const;
    // Sends one block and waits until `receiver` (a channel's receive thread on this line) has read
    // it alone and queued it: its read calls returned exactly these bytes and it is back in its
    // poll. Each block sent so becomes a chunk of its own. False when that did not happen.
    bool send_chunk(int receiver, const std::vector<std::uint8_t> &bytes) const;
    // Bytes the library wrote, collected until count arrived or timeout_ms passed.
    std::vector<std::uint8_t> receive(std::size_t count, int timeout_ms = 2000) const;
    // Hangs the line up as a vanished peer does: the master side goes away.
    void hang_up();

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

// Descriptors and threads of this process (the simulated terminal's counts), for leak checks.
int open_descriptor_count();
int thread_count();

}  // namespace torvi_test
