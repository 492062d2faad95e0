// make_spc OUTPUT: writes the example tune "Spy Game" as an SPC file.
#include <cstdio>
#include <exception>
#include <fstream>

#include "song.h"
#include "spc_file.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.spc\n", argv[0]);
        return 2;
    }
    try {
        // Song tables are parsed here; a bad note or row count throws and ends up in the catch
        // below.
        const std::vector<uint8_t> file = spcgen::build_spc(spcgen::spy_game());
        std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(file.data()),
                  static_cast<std::streamsize>(file.size()));
        out.close();
        // Checked after close, so both an unopenable path and a failed write report here with exit
        // 1; a usage error exits with 2.
        if (!out) {
            std::fprintf(stderr, "make_spc: cannot write %s\n", argv[1]);
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_spc: %s\n", e.what());
        return 1;
    }
    return 0;
}
