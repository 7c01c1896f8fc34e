// Runs a fuzz target over files or directories of inputs, without libFuzzer.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// Linked with one target that defines this entry point, main hands it the bytes of one file per
// call; a failed check ends the process there, so the closing count appears only after the last
// input has returned.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static void run_file(const std::filesystem::path &p)
{
    std::ifstream in(p, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    std::vector<uint8_t> buf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(buf.data(), buf.size());
}

int main(int argc, char **argv)
{
    size_t n = 0;
    for (int i = 1; i < argc; i++) {
        std::filesystem::path p(argv[i]);
        if (std::filesystem::is_directory(p)) {
            for (auto &e : std::filesystem::recursive_directory_iterator(p))
                if (e.is_regular_file()) { run_file(e.path()); n++; }
        } else {
            run_file(p); n++;
        }
    }
    std::printf("replayed %zu inputs\n", n);
    return 0;
}
