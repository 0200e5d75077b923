// tvassets OUTDIR: writes the game's data folder.
// tvassets --contact-sheet FILE.png [DATADIR]: draws the models and levels
// of DATADIR (or of a freshly made set) into one picture.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/assets/assets.h"

namespace {

// Exit code 2 marks a usage error, kept apart from the 1 returned when work fails.
int Usage() {
    std::fprintf(stderr, "usage: tvassets OUTDIR\n"
                         "       tvassets --contact-sheet FILE.png [DATADIR]\n");
    return 2;
}

// Deletes depth first. lstat does not follow symbolic links, so a link to a folder is unlinked
// rather than entered. Failures are ignored.
void RemoveTree(const std::string& path) {
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d)) {
            if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
            const std::string child = path + "/" + e->d_name;
            struct stat st {};
            if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                RemoveTree(child);
            else
                unlink(child.c_str());
        }
        closedir(d);
    }
    rmdir(path.c_str());
}

} // namespace

int main(int argc, char** argv) {
    std::string error;
    // Contact-sheet mode takes FILE.png and an optional DATADIR, so argc must be 3 or 4.
    if (argc >= 3 && std::strcmp(argv[1], "--contact-sheet") == 0 && argc <= 4) {
        std::string data = argc == 4 ? argv[3] : "", scratch;
        if (data.empty()) {
            const char* base = std::getenv("TMPDIR");
            // mkdtemp replaces the X's in place, so the string's own buffer is passed. An empty
            // TMPDIR falls back to /tmp.
            std::string pattern = std::string(base && *base ? base : "/tmp") + "/tvassets.XXXXXX";
            if (!mkdtemp(pattern.data())) {
                std::perror("tvassets: mkdtemp");
                return 1;
            }
            scratch = data = pattern;
            if (!tvassets::WriteDataSet(data, &error)) {
                std::fprintf(stderr, "tvassets: %s\n", error.c_str());
                RemoveTree(scratch);
                return 1;
            }
        }
        const bool ok = tvassets::WriteContactSheet(data, argv[2], &error);
        // The scratch folder is removed whether drawing worked or not. A DATADIR given by the
        // caller is never touched.
        if (!scratch.empty()) RemoveTree(scratch);
        if (!ok) {
            std::fprintf(stderr, "tvassets: %s\n", error.c_str());
            return 1;
        }
        return 0;
    }
    // A leading '-' rejects unknown options instead of treating them as an output folder.
    if (argc != 2 || argv[1][0] == '-') return Usage();
    std::vector<std::string> written;
    if (!tvassets::WriteDataSet(argv[1], &error, &written)) {
        std::fprintf(stderr, "tvassets: %s\n", error.c_str());
        return 1;
    }
    std::printf("tvassets: %zu files written to %s\n", written.size(), argv[1]);
    return 0;
}
