// The generators are deterministic: running them again gives the bytes the build
// made, whatever the time or process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "media_paths.h"

namespace media_test {
namespace {

// Single quotes keep paths with spaces whole when the command goes through the shell.
std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

class Regenerate : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id in the folder name keeps test processes running at once from sharing
        // scratch files.
        m_dir = std::filesystem::path(::testing::TempDir()) /
                ("tavrel_media_" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_dir);
    }
    // Removes the whole scratch folder, generated outputs included.
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    // Runs a generator and returns the bytes it wrote to `name` in the scratch folder.
    std::vector<std::uint8_t> run(const std::string& command, const std::string& name) {
        const int rc = std::system(command.c_str());
        EXPECT_EQ(rc, 0) << command;
        // The run also fails if the generator left `name`.tmp behind.
        EXPECT_FALSE(std::filesystem::exists(m_dir / (name + ".tmp"))) << "temporary file left";
        // A missing output reads as empty, which cannot equal a built file that was asserted
        // non-empty.
        return read_bytes(m_dir / name);
    }

    std::filesystem::path m_dir;
};

TEST_F(Regenerate, EffectsComeOutByteIdentical) {
    // Each name is both the generator's argument and the basename of its .ogg output.
    for (const std::string fx : {"grab", "climbing", "smash", "coin"}) {
        const std::string name = fx + ".ogg";
        const std::vector<std::uint8_t> built = read_bytes(media_path(name));
        // Without this, a missing built file and a missing regenerated file would both read as
        // empty and compare equal.
        ASSERT_FALSE(built.empty()) << name;
        const std::string command = quoted(TAVREL_SFX_GEN) + " " + fx + " " + quoted(m_dir / name);
        EXPECT_EQ(run(command, name), built) << name << " differs between runs";
    }
}

TEST_F(Regenerate, MusicComesOutByteIdentical) {
    const std::vector<std::uint8_t> built = read_bytes(media_path("iceow_2.mid"));
    ASSERT_FALSE(built.empty());
    EXPECT_EQ(run(quoted(TAVREL_MIDI_GEN) + " " + quoted(m_dir / "iceow_2.mid"), "iceow_2.mid"),
              built);
}

TEST_F(Regenerate, BankComesOutByteIdentical) {
    const std::vector<std::uint8_t> built = read_bytes(media_path("Wolfinstein.zbnk"));
    ASSERT_FALSE(built.empty());
    // Extracts the GENMIDI lump, requiring the '#OPL_II#' magic and the same 11908-byte size that
    // bank_file_test checks.
    const std::string command = quoted(TAVREL_WAD_LUMP) + " " + quoted(TAVREL_FREEDOOM_WAD) +
                                " GENMIDI " + quoted(m_dir / "bank") +
                                " --magic '#OPL_II#' --size 11908";
    EXPECT_EQ(run(command, "bank"), built);
}

TEST_F(Regenerate, BankExtractorRejectsBadInput) {
    // A truncated WAD, a missing lump and a lump of the wrong size all fail the build
    // instead of producing a wrong bank.
    const std::filesystem::path wad = m_dir / "bad.wad";
    const std::vector<std::uint8_t> real = read_bytes(TAVREL_FREEDOOM_WAD);
    // The real WAD must be longer than 1000 bytes, so its first 1000 bytes make a truncated copy.
    ASSERT_GT(real.size(), 1000u);
    {
        std::ofstream out(wad, std::ios::binary);
        out.write(reinterpret_cast<const char*>(real.data()), 1000);  // header, no directory
    }
    const std::string tool = quoted(TAVREL_WAD_LUMP);
    // Discards the tool's error output, since every run below is expected to fail.
    const std::string quiet = " 2>/dev/null";
    EXPECT_NE(
        std::system((tool + " " + quoted(wad) + " GENMIDI " + quoted(m_dir / "a") + quiet).c_str()),
        0);
    // NOSUCHLU names a lump the WAD does not hold.
    EXPECT_NE(std::system((tool + " " + quoted(TAVREL_FREEDOOM_WAD) + " NOSUCHLU " +
                           quoted(m_dir / "b") + quiet)
                              .c_str()),
              0);
    // --size 100 cannot match the lump's 11908 bytes.
    EXPECT_NE(std::system((tool + " " + quoted(TAVREL_FREEDOOM_WAD) + " GENMIDI " +
                           quoted(m_dir / "c") + " --size 100" + quiet)
                              .c_str()),
              0);
    // A failed extraction must leave no output file behind.
    for (const char* name : {"a", "b", "c"})
        EXPECT_FALSE(std::filesystem::exists(m_dir / name)) << name;
}

}  // namespace
}  // namespace media_test
