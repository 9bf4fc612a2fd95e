// Runs a fuzz target once on every file named, or held by a directory
// named, on the command line: a corpus replayed without libFuzzer.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        if (std::filesystem::is_directory(argv[i])) {
            // Takes only the regular files directly inside; subdirectories are not entered.
            for (const auto& entry : std::filesystem::directory_iterator(argv[i]))
                if (entry.is_regular_file()) files.push_back(entry.path());
        } else {
            files.emplace_back(argv[i]);
        }
    }
    // An empty corpus counts as a failure, so a wrong directory cannot pass for a good run.
    if (files.empty()) {
        std::fprintf(stderr, "replay: no inputs\n");
        return 1;
    }
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "replay: cannot read %s\n", file.c_str());
            return 1;
        }
        // The extra parentheses keep this from being parsed as a function declaration.
        const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The result is not looked at: a broken ZV_PROPERTY aborts the process, so the line
        // printed at the end is reached only when no check failed.
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    }
    std::printf("replay: %zu inputs, every property held\n", files.size());
    return 0;
}
