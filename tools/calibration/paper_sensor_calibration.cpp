// paper_sensor_calibration <model>: leads the fiscal printer through its seven-step paper-sensor
// calibration, tells the operator what to do at each step, and stores the two calibration values
// the printer reports.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "field_list.h"
#include "language_table.h"
#include "operator_display.h"
#include "qev.h"

namespace calibration {
namespace {

constexpr int kFiscalChannel = 10;
constexpr const char *kLanguageDir = "/usr/var/www/lang/";
constexpr const char *kCalibrationFile = "/etc/corvane/data/taratura_sensore";

enum class CalibrationResult { done, not_possible, failed };

std::string language_file_name(const std::string &model) {
    if (model == "vmb7311") return "hollin_italian.txt";
    if (model == "lqz262") return "messages_italian.txt";
    return "";
}

void pause_seconds(int seconds) {
    (void)std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

// Sends the request for `step` and receives the printer's answer into `reply`. A failed receive
// (or an answer larger than a message can be) leaves the previous reply in place and returns false.
bool exchange_step(int step, Message &reply) {
    Message request = calibration_request(step);
    qevlib_do_trace(2, "calibration: Send string to fiscal: size = %d\n", request.size);
    FP_SendCommand(kFiscalChannel, 1, request.data.data(), request.size);
    qevlib_do_trace(2, "calibration: Send string to fiscal succes\n");

    // The answer lands in a buffer of its own so that a failing receive cannot spoil the previous one.
    Message answer;
    int size = 0;
    const int rc = FP_ReceiveCommand(kFiscalChannel, answer.data.data(), &size, 0, -1);
    qevlib_do_trace(2, "calibration: Received answer from fiscal size = %d\n", size);
    if (rc != 0) return false;
    if (size < 0 || size > kMaxMessageSize) {
        std::printf("calibration: answer from fiscal of %d bytes ignored\n", size);
        return false;
    }
    answer.size = size;
    reply = answer;
    return true;
}

// Stores the two values, keeping the file's earlier content when they cannot be written: the new
// bytes overwrite the old ones in place before anything beyond them is cut off.
bool write_calibration_file(unsigned char c1, unsigned char c2) {
    const unsigned char values[2] = {c1, c2};
    const int fd = open(kCalibrationFile, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    int err = 0;
    if (fd < 0) {
        err = errno;
    } else {
        if (pwrite(fd, values, sizeof values, 0) != static_cast<ssize_t>(sizeof values) ||
            ftruncate(fd, sizeof values) != 0 || fsync(fd) != 0) {
            err = errno != 0 ? errno : EIO;
        }
        if (close(fd) != 0 && err == 0) err = errno;
    }
    if (err != 0) {
        std::printf("cannot write calibration file = %s (%s)\n", kCalibrationFile, std::strerror(err));
        return false;
    }
    return true;
}

CalibrationResult run_calibration(const std::string &model, const LanguageTable &texts) {
    std::printf("calibration: Start taratura for device %s\n", model.c_str());
    OperatorDisplay display(model_style(model), texts);

    Message reply;
    exchange_step(1, reply);
    const ReplyField first_error = reply_field(reply, 4);
    if (first_error.present && !(first_error.well_formed && first_error.text.empty())) {
        std::printf("TARATURA NON POSSIBILE\n");
        display.show_not_possible();
        pause_seconds(5);
        return CalibrationResult::not_possible;
    }

    struct OperatorStep {
        const char *message_key;
        int step;
    };
    static constexpr OperatorStep kSteps[] = {
        {"CALIBRATION_REMOVE_PAPER", 2}, {"CALIBRATION_CLOSE_COVER", 3}, {"CALIBRATION_WAIT", 4},
        {"CALIBRATION_INSERT_PAPER", 5}, {"CALIBRATION_CLOSE_COVER", 6}, {"CALIBRATION_WAIT", 7},
    };
    bool last_answered = false;
    for (const OperatorStep &s : kSteps) {
        display.show_step(s.message_key);
        last_answered = exchange_step(s.step, reply);
    }

    // Only the last step's own answer can report a finished calibration; its values must be readable.
    const ReplyField values[2] = {reply_field(reply, 5), reply_field(reply, 6)};
    const bool succeeded = last_answered && error_field_clear(reply_field(reply, 4)) &&
                           (!values[0].present || values[0].well_formed) &&
                           (!values[1].present || values[1].well_formed);
    if (!succeeded) {
        display.show_failed();
        return CalibrationResult::failed;
    }
    const unsigned c1 = field_value(values[0]) & 0xFF;
    const unsigned c2 = field_value(values[1]) & 0xFF;
    display.show_complete(c1, c2);
    std::printf("valori di taratura    %i     %i\n", static_cast<int>(c1), static_cast<int>(c2));
    write_calibration_file(static_cast<unsigned char>(c1), static_cast<unsigned char>(c2));
    return CalibrationResult::done;
}

}  // namespace
}  // namespace calibration

int main(int argc, char **argv) {
    using namespace calibration;
    std::printf("APPLICATION PAPER_SENSOR_CALIBRATION\n");
    LanguageTable texts;
    const bool have_model = argc >= 2;
    if (have_model) load_language_table(texts, std::string(kLanguageDir) + language_file_name(argv[1]));
    QevInit();
    pause_seconds(2);
    if (!have_model) return 1;

    std::printf("START PAPER_SENSOR_CALIBRATION\n");
    run_calibration(argv[1], texts);
    (void)std::fflush(stdout);
    return 0;
}
