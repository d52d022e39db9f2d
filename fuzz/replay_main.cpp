// Replays fuzz inputs without libFuzzer: every file of the directories given on the command line
// is passed once to the target, so kept crash and hang inputs stay fixed in every build. The first
// folder is the target's seed corpus and must hold at least one input of its own (the kept
// regression inputs alone do not stand for it); a folder that is missing fails too: a corpus that
// went away tests nothing.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

bool files_in(const std::string &dir, std::vector<std::string> &out) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return false;
    while (dirent *e = readdir(d)) {
        std::string path = dir + "/" + e->d_name;
        struct stat st {};
        if (e->d_name[0] != '.' && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(path);
    }
    closedir(d);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    size_t count = 0;
    for (int i = 1; i < argc; ++i) {
        std::vector<std::string> files;
        if (!files_in(argv[i], files)) {
            std::fprintf(stderr, "replay: cannot read the folder %s\n", argv[i]);
            return 1;
        }
        if (i == 1 && files.empty()) {
            std::fprintf(stderr, "replay: the corpus folder %s holds no input\n", argv[i]);
            return 1;
        }
        std::sort(files.begin(), files.end());
        for (const std::string &path : files) {
            std::ifstream in(path, std::ios::binary);
            if (!in) {
                std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
                return 1;
            }
            std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // An exact-size heap copy, so that a read one byte past the input is caught.
            auto *copy = new uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)];
            std::copy(bytes.begin(), bytes.end(), copy);
            LLVMFuzzerTestOneInput(copy, bytes.size());
            delete[] copy;
            ++count;
        }
    }
    std::printf("replayed %zu inputs\n", count);
    if (count == 0) {
        std::fprintf(stderr, "replay: no input in the folders given\n");
        return 1;
    }
    return 0;
}
