// Card issuing on the simulated reader: the enciphered requests as the reader deciphers them, the
// user card record (number, grade, amount, flag), manager and boss cards, the argument checks, and
// enciphered and plain exchanges of two threads at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include "rfid_support.h"

namespace {

using namespace rfid_test;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
namespace status = sim::rfid_status;

// Builds a number record from a C string. The record starts zeroed, so a short text is followed by
// zero bytes; a text as long as the field or longer fills it and leaves no terminator.
rfid_user_number number_of(const char *text) {
    rfid_user_number n{};
    std::memcpy(n.number, text, std::min(std::strlen(text), sizeof n.number));
    return n;
}

class CardIssuing : public RfidReader {
  protected:
    // The base fixture is set up before the reader is opened, and the card comes last because it
    // is model_ that puts it in the field.
    void SetUp() override {
        RfidReader::SetUp();
        model_ = &OpenReader();
        card_ = model_->Present(kSerial);
    }
    // Returns a copy of the user record of the first card in the field, or an empty optional when
    // it has none. There must be a card: front() on an empty list is undefined, so don't call this
    // after RemoveAll.
    std::optional<std::array<std::uint8_t, 16>> UserRecord() {
        return model_->WithCards([](auto &cards) { return cards.front()->user; });
    }
    // The newest payload the reader deciphered, or no bytes if there was none. A call that sent
    // nothing leaves the previous payload here, so refusals are checked with RequestCount instead.
    Bytes LastDeciphered() {
        const auto all = model_->DecipheredPayloads();
        return all.empty() ? Bytes{} : all.back();
    }

    sim::RfidReaderModel *model_ = nullptr;
    std::shared_ptr<sim::MifareCard> card_;
};

TEST_F(CardIssuing, UserCardRoundTrip) {
    ASSERT_EQ(AL_Rfid_User_Read(), -1) << "the card has no user record yet";
    EXPECT_EQ(AL_Rfid_Errno(), status::kNotIssued);
    ASSERT_EQ(AL_Rfid_User_Publish(number_of("1234567"), 2, 12.34F, 1), 0);
    // The amount comes first in hundredths, big-endian: 12.34 is 1234, 0x04D2. The flag fills the
    // next four bytes. The digits are packed two to a byte and padded with F, so 1234567 becomes
    // 12 34 56 7F FF FF FF. The last byte is 'A' plus the grade, here 'A' + 2 = 0x43.
    const Bytes expected = {0x00, 0x00, 0x04, 0xD2, 0x01, 0x01, 0x01, 0x01,
                            0x12, 0x34, 0x56, 0x7F, 0xFF, 0xFF, 0xFF, 0x43};
    EXPECT_EQ(LastDeciphered(), expected);
    const sim::Kb4nRequest sent = model_->ReaderRequests().back();
    EXPECT_EQ(sent.command, 0xA7);
    EXPECT_EQ(sent.payload.size(), 16u);
    EXPECT_NE(sent.payload, expected) << "the record travels enciphered";
    ASSERT_TRUE(UserRecord().has_value());
    EXPECT_THAT(*UserRecord(), ElementsAreArray(expected));

    EXPECT_EQ(AL_Rfid_User_Read(), 0);
    EXPECT_EQ(model_->ReaderRequests().back().command, 0xAA);
    // Returning the card erases its record, so the read and the second return that follow are both
    // refused as not issued.
    EXPECT_EQ(AL_Rfid_User_Return(), 0);
    EXPECT_FALSE(UserRecord().has_value());
    EXPECT_EQ(AL_Rfid_User_Read(), -1);
    EXPECT_EQ(AL_Rfid_User_Return(), -1);
    EXPECT_EQ(AL_Rfid_Errno(), status::kNotIssued);
}

struct RecordCase {
    const char *name;
    const char *number;
    unsigned grade;
    float amount;
    int flag;
    Bytes record;  // empty: refused with -6
};

TEST_F(CardIssuing, UserRecordFields) {
    // NaN compares false with everything, so a plain test for an amount below zero would let it
    // through; it has a case of its own for that reason.
    const float kNaN = std::numeric_limits<float>::quiet_NaN();
    const float kInf = std::numeric_limits<float>::infinity();
    // Float rounding matters here. 0.53F is slightly below 0.53, so cutting off the fraction would
    // give 52 instead of 53. 0.005F is also slightly low: its product with 100 is 0.5 in float,
    // which rounds up to 1, but stays under 0.5 in double and would round to 0. Flag 7 is stored
    // as 1, and an empty number as F nibbles throughout.
    const std::vector<RecordCase> cases = {
        {"0.53 is 53 hundredths",
         "1",
         0,
         0.53F,
         0,
         {0, 0, 0, 0x35, 0, 0, 0, 0, 0x1F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'A'}},
        {"half a hundredth rounds up",
         "",
         4,
         0.005F,
         7,
         {0, 0, 0, 1, 1, 1, 1, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'E'}},
        {"a large amount",
         "42",
         1,
         99999.99F,
         0,
         {0x00, 0x98, 0x96, 0x7F, 0, 0, 0, 0, 0x42, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'B'}},
        {"saturates",
         "0",
         3,
         1e10F,
         0,
         {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'D'}},
        {"infinity saturates",
         "0",
         3,
         kInf,
         0,
         {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'D'}},
        {"zero", "9", 0, 0.0F, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0x9F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'A'}},
        {"15 digits: the first 14 count",
         "123456789012345",
         0,
         1.0F,
         0,
         {0, 0, 0, 100, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x34, 'A'}},
        {"a letter after the 14th digit is ignored",
         "12345678901234X",
         0,
         1.0F,
         0,
         {0, 0, 0, 100, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x34, 'A'}},
        {"negative amount", "1", 0, -0.01F, 0, {}},
        {"NaN amount", "1", 0, kNaN, 0, {}},
        {"negative infinity", "1", 0, -kInf, 0, {}},
        {"grade 5", "1", 5, 1.0F, 0, {}},
        {"a letter among the digits", "12a4", 0, 1.0F, 0, {}},
        {"a blank", " 1", 0, 1.0F, 0, {}},
    };
    for (const RecordCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Counted anew for each case, because the accepted cases before it have added requests of
        // their own.
        const std::size_t before = model_->RequestCount();
        const int result = AL_Rfid_User_Publish(number_of(c.number), c.grade, c.amount, c.flag);
        if (c.record.empty()) {
            EXPECT_EQ(result, -6);
            EXPECT_EQ(model_->RequestCount(), before) << "nothing is sent";
            continue;
        }
        EXPECT_EQ(result, 0);
        EXPECT_EQ(LastDeciphered(), c.record);
    }
    // A number record without a zero byte counts its first 14 characters.
    rfid_user_number full;
    // The digit 7 in the whole field leaves no terminator, so the packing has to stop by count and
    // not by finding a zero byte.
    std::memset(full.number, '7', sizeof full.number);
    ASSERT_EQ(AL_Rfid_User_Publish(full, 0, 0.0F, 0), 0);
    const Bytes sent = LastDeciphered();
    ASSERT_EQ(sent.size(), 16u);
    // Fourteen digits fill the seven bytes 8 to 14. The end iterator stops before byte 15, which
    // holds the grade letter.
    EXPECT_THAT(Bytes(sent.begin() + 8, sent.begin() + 15), Each(0x77));
}

TEST_F(CardIssuing, ManagerCards) {
    const Bytes a = {'M', 'G', 'R', '0', '0', '0', '0', '1'};
    const Bytes b = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
    const Bytes c = {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7};
    // The 0xEE filling shows whether a call wrote to the buffer: zeros after a successful read
    // were put there by the call and are not left over.
    Bytes out(8, 0xEE);
    EXPECT_EQ(AL_Rfid_Manager_Read(out.data(), a.data()), -1);
    EXPECT_EQ(AL_Rfid_Errno(), status::kNotIssued);

    // A null third item is accepted and shortens the request to the first two items, 16 bytes in
    // place of 24.
    ASSERT_EQ(AL_Rfid_Manager_Publish(a.data(), b.data(), nullptr), 0);
    EXPECT_EQ(model_->ReaderRequests().back().payload.size(), 16u);
    Bytes two = a;
    two.insert(two.end(), b.begin(), b.end());
    EXPECT_EQ(LastDeciphered(), two);
    ASSERT_EQ(AL_Rfid_Manager_Read(out.data(), a.data()), 0);
    EXPECT_EQ(out, Bytes(8, 0x00)) << "a reply without a third item leaves zeros";

    ASSERT_EQ(AL_Rfid_Manager_Publish(a.data(), b.data(), c.data()), 0);
    EXPECT_EQ(model_->ReaderRequests().back().payload.size(), 24u);
    Bytes three = two;
    three.insert(three.end(), c.begin(), c.end());
    EXPECT_EQ(LastDeciphered(), three);
    ASSERT_EQ(AL_Rfid_Manager_Read(out.data(), a.data()), 0);
    EXPECT_EQ(out, c) << "bytes 16 to 23 of the reply";
    // The output buffer may be null: the exchange still takes place and its result still tells
    // whether the first item matches the card.
    EXPECT_EQ(AL_Rfid_Manager_Read(nullptr, a.data()), 0);
    // The card is looked up by its first item, so presenting the second item, b, gives a mismatch.
    EXPECT_EQ(AL_Rfid_Manager_Read(out.data(), b.data()), -1);
    EXPECT_EQ(AL_Rfid_Errno(), status::kRecordMismatch);
    EXPECT_EQ(out, c) << "untouched after a refusal";
}

TEST_F(CardIssuing, BossCardsAndArgumentChecks) {
    const Bytes boss = {'B', 'O', 'S', 'S', 0x01, 0x02, 0x03, 0x04};
    // The boss record is put straight into the card model, since AL_Rfid_Boss_Publish returns -1
    // without sending anything and so can't create one.
    model_->WithCards([&boss](auto &cards) {
        std::array<std::uint8_t, 8> item{};
        std::copy(boss.begin(), boss.end(), item.begin());
        cards.front()->boss = item;
        return 0;
    });
    EXPECT_EQ(AL_Rfid_Boss_Read(boss.data()), 0);
    EXPECT_EQ(LastDeciphered(), boss);
    const Bytes other(8, 0x01);
    EXPECT_EQ(AL_Rfid_Boss_Read(other.data()), -1);
    EXPECT_EQ(AL_Rfid_Errno(), status::kRecordMismatch);

    // Taken after the two reads above, so that the comparison at the end covers just the calls
    // that must not reach the reader.
    const std::size_t sent = model_->RequestCount();
    EXPECT_EQ(AL_Rfid_Boss_Publish(), -1);
    EXPECT_EQ(AL_Rfid_Boss_Read(nullptr), -6);
    EXPECT_EQ(AL_Rfid_Manager_Publish(nullptr, other.data(), other.data()), -6);
    EXPECT_EQ(AL_Rfid_Manager_Publish(other.data(), nullptr, other.data()), -6);
    Bytes out(8);
    EXPECT_EQ(AL_Rfid_Manager_Read(out.data(), nullptr), -6);
    // The mismatch from the earlier boss read is still reported: refused arguments don't clear the
    // last status.
    EXPECT_EQ(AL_Rfid_Errno(), status::kRecordMismatch) << "no exchange, the status stays";
    EXPECT_EQ(model_->RequestCount(), sent);
    EXPECT_EQ(model_->CorruptEnciphered(), 0);
}

TEST_F(CardIssuing, TheCardMustBeAloneInTheField) {
    model_->RemoveAll();
    EXPECT_EQ(AL_Rfid_User_Read(), -1);
    EXPECT_EQ(AL_Rfid_Errno(), status::kNoCard);
    // Two cards in the field make issuing fail with a collision, and an empty field fails with no
    // card, so a record can't land on a card picked by chance.
    model_->Present(kSerial);
    model_->Present({1, 2, 3, 4});
    EXPECT_EQ(AL_Rfid_User_Publish(number_of("1"), 0, 1.0F, 0), -1);
    EXPECT_EQ(AL_Rfid_Errno(), status::kCollision);
}

// One thread issues cards (enciphered), the other reads blocks (plain), on the one reader channel:
// every reply reaches its asker and no enciphered frame is corrupted on either side.
TEST_F(CardIssuing, EncipheredAndPlainExchangesOfTwoThreads) {
    constexpr int kEach = 1000;
    const Bytes block4 = {'b', 'l', 'o', 'c', 'k', ' ', 'f', 'o', 'u', 'r', 0, 0, 0, 0, 0, 4};
    // Block 4 is filled in the model before the threads start, so no write through the reader is
    // needed and the request count stays predictable.
    model_->WithCards([&block4](auto &cards) {
        sim::Block b{};
        std::copy(block4.begin(), block4.end(), b.begin());
        cards.front()->set_raw_block(4, b);
        return 0;
    });
    const Bytes a = {1, 2, 3, 4, 5, 6, 7, 8};
    const Bytes b(8, 0xBB);
    const Bytes c = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8};
    ASSERT_EQ(AL_Rfid_Manager_Publish(a.data(), b.data(), c.data()), 0);
    rfid_card card{};
    ASSERT_EQ(AL_Rfid_Search(0, &card), 0);
    ASSERT_EQ(AL_Rfid_Select(card), 0);
    // The reading thread relies on this one authentication of sector 1 for its 1000 reads. They
    // succeed only if the enciphered exchanges in between leave the card's selection and
    // authentication alone.
    ASSERT_EQ(AL_Rfid_Auth(1, 0x60, nullptr), 0);

    // Plain integers are enough: each is changed by one thread and read after both have been
    // joined.
    int issuing_failures = 0;
    int reading_failures = 0;
    std::thread issuing([&] {
        Bytes out(8);
        for (int i = 0; i < kEach; ++i) {
            if (i % 2 == 0) {
                // Cleared before each read, so that the right bytes from an earlier round can't
                // hide a read that delivered nothing.
                out.assign(8, 0);
                if (AL_Rfid_Manager_Read(out.data(), a.data()) != 0 || out != c) {
                    ++issuing_failures;
                }
            } else if (AL_Rfid_User_Publish(number_of("98765"), 1, static_cast<float>(i) / 100.0F, 1) != 0) {
                ++issuing_failures;
            }
        }
    });
    std::thread reading([&] {
        Bytes out(16);
        for (int i = 0; i < kEach; ++i) {
            out.assign(16, 0);
            if (AL_Rfid_ReadBlock(4, out.data()) != 0 || out != block4) {
                ++reading_failures;
            }
        }
    });
    issuing.join();
    reading.join();
    EXPECT_EQ(issuing_failures, 0);
    EXPECT_EQ(reading_failures, 0);
    EXPECT_EQ(model_->CorruptEnciphered(), 0);
    // Every user record the reader deciphered is one the issuing thread built.
    int records = 0;
    for (const Bytes &p : model_->DecipheredPayloads()) {
        // A length of 16 picks out the user records. Their first four bytes hold an amount that
        // changes with i, so the comparison starts at byte 4 with the flag, the digits 98765 and
        // grade 1.
        if (p.size() == 16) {
            ++records;
            EXPECT_THAT(Bytes(p.begin() + 4, p.end()),
                        ElementsAre(1, 1, 1, 1, 0x98, 0x76, 0x5F, 0xFF, 0xFF, 0xFF, 0xFF, 'B'));
        }
    }
    EXPECT_EQ(records, kEach / 2);
    // Six requests precede the threads: the manager card, then configuration, request and
    // anticollision from the search, then select and authentication. The threads add 1000 each,
    // 2006 in all.
    EXPECT_EQ(model_->RequestCount(), static_cast<std::size_t>(2 * kEach + 6));
}

// The cipher's work arrays are shared: two threads issuing at once must not corrupt each other's
// frames, in either direction. In the second case both threads begin every call at the same moment,
// so their packing would overlap unless it runs under the channel's lock, and replies padded to a
// long frame keep the reading thread deciphering while the other packs its next request.
TEST_F(CardIssuing, EncipheredExchangesOfTwoThreads) {
    struct Case {
        const char *name;
        std::size_t reply_bytes;  // 0: the replies as the reader gives them
        bool together;            // both threads start each call at once
        int each;
    };
    const std::vector<Case> cases = {
        {"short replies", 0, false, 1000},
        {"replies padded to 240 bytes, calls started together", 240, true, 300},
    };
    const Bytes a = {1, 2, 3, 4, 5, 6, 7, 8};
    const Bytes c = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8};
    ASSERT_EQ(AL_Rfid_Manager_Publish(a.data(), Bytes(8, 0xBB).data(), c.data()), 0);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // Set before the threads start, so that the reply length is the same for the whole case.
        model_->PadEncipheredReplies(k.reply_bytes);
        // Each thread counts in its own element, so the vector needs no lock.
        std::vector<int> failures(2, 0);
        std::atomic<int> arrived{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back([&, t] {
                Bytes out(8);
                for (int i = 0; i < k.each; ++i) {
                    out.assign(8, 0);
                    if (k.together) {
                        // Both threads spin up to the call, so that their packing begins at once.
                        arrived.fetch_add(1);
                        // A barrier for round i: each thread adds one per round, so the total
                        // reaches 2 * (i + 1) when both have come this far. Round 0 waits for 2
                        // and round 1 for 4. Both threads must run the same number of rounds, or
                        // the other would wait forever.
                        while (arrived.load() < 2 * (i + 1)) {
                            std::this_thread::yield();
                        }
                    }
                    // The sum with t puts the threads in opposite steps: in round 0 thread 0 reads
                    // while thread 1 publishes, and in round 1 they change over.
                    const bool read = (i + t) % 2 == 0;
                    if (read ? AL_Rfid_Manager_Read(out.data(), a.data()) != 0 || out != c
                             : AL_Rfid_User_Publish(number_of("4711"), 3, 2.5F, 0) != 0) {
                        ++failures[static_cast<std::size_t>(t)];
                    }
                }
            });
        }
        for (auto &th : threads) {
            th.join();
        }
        EXPECT_THAT(failures, Each(0));
        EXPECT_EQ(model_->CorruptEnciphered(), 0);
        // The payloads are examined after the join. The user records sent here are identical, 2.5
        // giving 250 hundredths, so a single differing byte means that two frames were mixed.
        for (const Bytes &p : model_->DecipheredPayloads()) {
            if (p.size() == 16) {
                EXPECT_THAT(
                    p, ElementsAre(0, 0, 0, 250, 0, 0, 0, 0, 0x47, 0x11, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'D'));
            }
        }
    }
}

}  // namespace
