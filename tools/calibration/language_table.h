// Operator texts of paper_sensor_calibration, looked up by key in a language file.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace calibration {

// Longest key and value texts a language file may hold; longer entries are skipped.
constexpr size_t kMaxKeyLength = 511;
constexpr size_t kMaxValueLength = 2051;

class LanguageTable {
  public:
    // Reads "KEY" = "VALUE"; entries from an open file until its end (the language file's own
    // grammar, one character at a time). Returns false when the stream reported a read error;
    // the entries read before it stay in the table. `path` only names the file in messages.
    bool read(std::FILE *file, const std::string &path);

    // The translation of `key`, or the key itself when the table has none.
    std::string lookup(const std::string &key) const;

    size_t size() const { return entries_.size(); }

  private:
    struct Entry {
        std::string key;
        std::string value;
    };
    void insert(std::string key, std::string value);

    // Sorted by byte-wise comparison of the keys; a repeated key stays behind the earlier ones.
    std::vector<Entry> entries_;
};

// Loads the language file at `path`, printing the start-up lines about it. A file that cannot be
// opened or read leaves the table empty or partly filled; look-ups then fall back to the keys.
void load_language_table(LanguageTable &table, const std::string &path);

}  // namespace calibration
