/*
 * Parses a language file into a vector sorted by key and answers look-ups from it by binary
 * search. load_language_table opens the file and hands the stream to read, whose state machine
 * gathers one key and one value at a time and passes each finished pair to insert. insert keeps
 * the order that lookup relies on.
 */
#include "language_table.h"

#include <algorithm>

namespace calibration {

namespace {

// The before_ states skip whatever is neither the character they wait for nor a semicolon, so
// stray text between the parts of an entry is ignored.
enum class ReadState { before_key, key, before_equals, before_value, value, after_value };

// Appends `c` unless the text is already longer than `limit`: one character past the limit is
// kept so that the entry is known to be too long, and no more, whatever the file holds.
void append_bounded(std::string &text, char c, size_t limit) {
    if (text.size() <= limit) text.push_back(c);
}

}  // namespace

bool LanguageTable::read(std::FILE *file, const std::string &path) {
    ReadState state = ReadState::before_key;
    std::string key;
    std::string value;
    int ch;
    while ((ch = std::getc(file)) != EOF) {
        const char c = static_cast<char>(ch);
        // Tested ahead of the state, so a semicolon inside quotes also ends the entry: a half-read
        // key or value is dropped and never reaches insert.
        if (c == ';') {
            key.clear();
            value.clear();
            state = ReadState::before_key;
            continue;
        }
        switch (state) {
            case ReadState::before_key:
                if (c == '"') state = ReadState::key;
                break;
            case ReadState::key:
                if (c == '"') {
                    state = ReadState::before_equals;
                } else {
                    append_bounded(key, c, kMaxKeyLength);
                }
                break;
            case ReadState::before_equals:
                if (c == '=') state = ReadState::before_value;
                break;
            case ReadState::before_value:
                if (c == '"') state = ReadState::value;
                break;
            case ReadState::value:
                if (c != '"') {
                    append_bounded(value, c, kMaxValueLength);
                    break;
                }
                // append_bounded stops one past the limit, so a key of 600 characters arrives here
                // as 512 and still fails the test against 511.
                if (key.size() > kMaxKeyLength) {
                    std::printf("language file = %s: entry skipped, key longer than %zu characters\n",
                                path.c_str(), kMaxKeyLength);
                } else if (value.size() > kMaxValueLength) {
                    std::printf(
                        "language file = %s: entry \"%s\" skipped, value longer than %zu characters\n",
                        path.c_str(), key.c_str(), kMaxValueLength);
                } else {
                    insert(std::move(key), std::move(value));
                }
                key.clear();
                value.clear();
                state = ReadState::after_value;
                break;
            case ReadState::after_value:
                // The character after the closing quote is normally the ';' that ends the entry
                // (handled above); whatever it is, it is consumed.
                state = ReadState::before_key;
                break;
        }
    }
    // getc returns EOF for a read error as well as for the end of the file; ferror tells them
    // apart.
    return std::ferror(file) == 0;
}

void LanguageTable::insert(std::string key, std::string value) {
    auto after = std::upper_bound(entries_.begin(), entries_.end(), key,
                                  [](const std::string &k, const Entry &e) { return k < e.key; });
    entries_.insert(after, Entry{std::move(key), std::move(value)});
}

std::string LanguageTable::lookup(const std::string &key) const {
    size_t lo = 0;
    size_t hi = entries_.size();
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        // Orders bytes as the operator< in insert does. Among equal keys the first one the halving
        // meets wins: with just two entries of the same key, mid is 1 and the later one is
        // returned.
        int cmp = key.compare(entries_[mid].key);
        if (cmp == 0) return entries_[mid].value;
        if (cmp < 0) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return key;
}

void load_language_table(LanguageTable &table, const std::string &path) {
    std::printf("language file = %s\n", path.c_str());
    std::FILE *file = std::fopen(path.c_str(), "re");
    if (file == nullptr) {
        std::printf("cannot open language file = %s\n", path.c_str());
        return;
    }
    if (!table.read(file, path)) std::printf("cannot load language file = %s\n", path.c_str());
    (void)std::fclose(file);
}

}  // namespace calibration
