// The library on a real sound server that goes away: a PulseAudio server of the
// test's own (its own socket, a null sink, no sound card or desktop session),
// recorded from the sink's monitor with parec, killed and started again while the
// library plays through SDL's pulseaudio driver.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "tavrel_vb.h"

namespace {

using namespace std::chrono_literals;

constexpr int k_rate = 44100;
const char* const k_sink = "tavrel_test";

// `name` found on PATH, "" if not there.
std::string find_program(const char* name) {
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t pos = 0; pos <= dirs.size();) {
        std::size_t end = dirs.find(':', pos);
        if (end == std::string::npos) end = dirs.size();
        const std::string file = dirs.substr(pos, end - pos) + "/" + name;
        if (access(file.c_str(), X_OK) == 0) return file;
        pos = end + 1;
    }
    return "";
}

// A child process that dies with the test (even when the test crashes or is killed
// by ctest's timeout), its output in `log` or, for `to_pipe`, readable from fd().
class Child {
  public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { stop(); }

    // Everything is made before fork: the test has threads, so the child only calls
    // what is safe after fork.
    bool start(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env, const std::string& log, bool to_pipe) {
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        int out[2] = {-1, -1};
        if (to_pipe && pipe2(out, O_CLOEXEC) != 0) return false;
        const int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (log_fd < 0) return false;
        const pid_t parent = getpid();
        m_pid = fork();
        if (m_pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            dup2(to_pipe ? out[1] : log_fd, 1);
            dup2(log_fd, 2);
            execve(program.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        close(log_fd);
        if (to_pipe) {
            close(out[1]);
            m_fd = out[0];
        }
        return m_pid > 0;
    }

    // False once it has ended (then reaped, so that its id is never killed later).
    bool running() {
        if (m_pid > 0 && waitpid(m_pid, nullptr, WNOHANG) == m_pid) m_pid = -1;
        return m_pid > 0;
    }
    int fd() const { return m_fd; }

    // Kills it at once, as a crash would, and reaps it.
    void stop() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
    }

  private:
    pid_t m_pid = -1;
    int m_fd = -1;
};

// A PulseAudio server on its own socket with one null sink, its files in a folder of
// the test's, started and killed at will; and recordings of the sink's monitor.
class PulseServer {
  public:
    PulseServer() {
        mkdir(m_dir.file("runtime").c_str(), 0700);
        mkdir(m_dir.file("home").c_str(), 0700);
        // No client ever starts a server of its own in the user's session.
        fixtures::write_bytes(m_dir.file("client.conf"), bytes("autospawn = no\n"));
        m_env = {"HOME=" + m_dir.file("home"),
                 "XDG_RUNTIME_DIR=" + m_dir.file("runtime"),
                 "XDG_CONFIG_HOME=" + m_dir.file("home"),
                 "PULSE_CLIENTCONFIG=" + m_dir.file("client.conf"),
                 "PULSE_SERVER=" + server(),
                 "PATH=/usr/bin:/bin",
                 "LANG=C"};
    }

    std::string server() const { return "unix:" + socket_path(); }
    std::string client_config() const { return m_dir.file("client.conf"); }
    std::string log() const { return m_dir.file("server.log"); }
    std::string log_text() const {
        const auto b = fixtures::read_bytes(log());
        return {b.begin(), b.end()};
    }

    // Starts the server and waits (with a generous limit) until it takes connections.
    bool start(const std::string& pulseaudio) {
        // Root runs it in user mode with these flags (it warns, and needs no system
        // daemon set-up); a missing real-time limit is fine.
        const std::vector<std::string> args = {
            "-n", "--daemonize=no", "--system=no", "--exit-idle-time=-1", "--disallow-exit",
            "--use-pid-file=no", "--realtime=no", "--high-priority=no", "--log-target=stderr",
            // The sink before the socket: a client that connects finds it there.
            std::string("--load=module-null-sink sink_name=") + k_sink + " rate=44100 channels=2",
            "--load=module-native-protocol-unix socket=" + socket_path() + " auth-anonymous=1"};
        if (!m_server.start(pulseaudio, args, m_env, log(), false)) return false;
        for (int i = 0; i < 200 && m_server.running(); ++i) {
            if (accepts()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    void kill() { m_server.stop(); }

    // `seconds` of the sink's monitor (interleaved stereo float), or less if parec ends
    // or a generous limit passes.
    std::vector<float> record(const std::string& parec, double seconds) {
        Child rec;
        const std::vector<std::string> args = {
            "--server=" + server(), std::string("--device=") + k_sink + ".monitor",
            "--format=float32le",   "--rate=44100",
            "--channels=2",         "--raw",
            "--latency-msec=20"};
        std::vector<float> out;
        if (!rec.start(parec, args, m_env, m_dir.file("parec.log"), true)) return out;
        const std::size_t want = static_cast<std::size_t>(seconds * k_rate) * 2 * sizeof(float);
        std::vector<char> bytes;
        const auto give_up = std::chrono::steady_clock::now() + 20s;
        char buf[16384];
        while (bytes.size() < want && std::chrono::steady_clock::now() < give_up) {
            pollfd p{rec.fd(), POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = read(rec.fd(), buf, sizeof buf);
            if (n <= 0) break;
            bytes.insert(bytes.end(), buf, buf + n);
        }
        bytes.resize(std::min(bytes.size(), want) / (2 * sizeof(float)) * 2 * sizeof(float));
        out.resize(bytes.size() / sizeof(float));
        std::memcpy(out.data(), bytes.data(), bytes.size());
        return out;
    }

  private:
    static std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }
    std::string socket_path() const { return m_dir.file("native"); }

    bool accepts() const {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket_path().c_str(), sizeof addr.sun_path - 1);
        const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        return ok;
    }

    fixtures::TempDir m_dir;
    std::vector<std::string> m_env;
    Child m_server;
};

// Amplitude of the `hz` component of the left channel over the last `seconds` of
// `rec` (a whole number of cycles of every tone used here).
double tone(const std::vector<float>& rec, double hz, double seconds) {
    const std::size_t frames = rec.size() / 2;
    const std::size_t n = static_cast<std::size_t>(seconds * k_rate);
    if (frames < n) return 0.0;
    double re = 0.0, im = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double a = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / k_rate;
        const double v = rec[(frames - n + i) * 2];
        re += v * std::cos(a);
        im -= v * std::sin(a);
    }
    return 2.0 * std::hypot(re, im) / static_cast<double>(n);
}

// Polls SDL_GetErrorVB6 (generously) until it mentions `what`.
bool wait_for_error_text(const char* what) {
    for (int i = 0; i < 400; ++i) {
        if (std::strstr(SDL_GetErrorVB6(), what)) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

class DeviceLoss : public testing::Test {
  protected:
    void SetUp() override {
        m_pulseaudio = find_program("pulseaudio");
        m_parec = find_program("parec");
        if (m_pulseaudio.empty() || m_parec.empty())
            GTEST_SKIP() << "needs the programs pulseaudio and parec (Debian packages "
                            "pulseaudio, pulseaudio-utils)";
        ASSERT_TRUE(m_server.start(m_pulseaudio)) << m_server.log_text();
        // The library's SDL talks to this server only.
        setenv("SDL_AUDIODRIVER", "pulseaudio", 1);
        setenv("PULSE_SERVER", m_server.server().c_str(), 1);
        setenv("PULSE_CLIENTCONFIG", m_server.client_config().c_str(), 1);
        ASSERT_EQ(SDL_InitAudio(), 0) << SDL_GetErrorVB6();
        ASSERT_EQ(Mix_OpenAudioVB6(k_rate, 0, 2, 1024), 0) << SDL_GetErrorVB6();
        m_music_file = m_dir.file("music.wav");
        ASSERT_TRUE(fixtures::write_sound(m_music_file, SF_FORMAT_WAV | SF_FORMAT_FLOAT, k_rate, 1,
                                          fixtures::sine(440, 2.0, k_rate, 1, 0.2)));
        m_music = Mix_LoadMUS(m_music_file.c_str());
        ASSERT_NE(m_music, 0) << SDL_GetErrorVB6();
        for (int i = 0; i < 2; ++i) {
            const std::string file = m_dir.file("fx" + std::to_string(i) + ".wav");
            ASSERT_TRUE(fixtures::write_sound(file, SF_FORMAT_WAV | SF_FORMAT_FLOAT, k_rate, 1,
                                              fixtures::sine(k_fx_hz[i], 1.0, k_rate, 1, 0.2)));
            m_fx[i] = Mix_LoadWAV_VB6(file.c_str());
            ASSERT_NE(m_fx[i], 0) << SDL_GetErrorVB6();
        }
    }

    // A second of the sink's monitor in which every tone of `hz` is heard at about its
    // level (0.2), tried a few times: a new stream of the server takes a moment to
    // start. The last one tried when none is.
    std::vector<float> record_until_heard(std::initializer_list<double> hz) {
        std::vector<float> rec;
        for (int i = 0; i < 8; ++i) {
            rec = m_server.record(m_parec, 1.0);
            if (std::all_of(hz.begin(), hz.end(), [&](double f) { return heard(rec, f); })) break;
        }
        return rec;
    }
    static bool heard(const std::vector<float>& rec, double hz) { return tone(rec, hz, 1.0) > 0.1; }

    void TearDown() override {
        Mix_CloseAudio();
        Mix_Quit();
        SDL_QuitVB6();
        m_server.kill();
    }

    static constexpr double k_music_hz = 440;
    static constexpr double k_fx_hz[2] = {1000, 1500};

    fixtures::TempDir m_dir;
    PulseServer m_server;
    std::string m_pulseaudio, m_parec, m_music_file;
    int32_t m_music = 0;
    int32_t m_fx[2] = {0, 0};
};

// The server dies while music and an effect play, stays away a while (calls made
// meanwhile all succeed, more of them than the command ring holds) and comes back:
// the library reopens its device and everything, the sound started meanwhile too,
// is heard again.
TEST_F(DeviceLoss, SoundComesBackAfterTheServerRestarts) {
    ASSERT_EQ(Mix_PlayMusic(m_music, -1), 0) << SDL_GetErrorVB6();
    ASSERT_EQ(Mix_PlayChannelTimed(0, m_fx[0], -1, -1), 0) << SDL_GetErrorVB6();
    const auto before = record_until_heard({k_music_hz, k_fx_hz[0]});
    EXPECT_TRUE(heard(before, k_music_hz)) << "music not heard before the loss";
    EXPECT_TRUE(heard(before, k_fx_hz[0])) << "effect not heard before the loss";

    m_server.kill();
    EXPECT_TRUE(wait_for_error_text("still trying")) << SDL_GetErrorVB6();
    // Every play cuts and restarts channel 1: one command each, more in all than
    // the ring holds, in bursts at a pace a live device keeps up with. Only the
    // watcher empties the ring meanwhile. The bursts span a few failed reopenings.
    int played = 0;
    for (int burst = 0; burst < 40 && played == burst * 1000; ++burst) {
        for (int i = 0; i < 1000 && Mix_PlayChannelTimed(1, m_fx[1], -1, -1) == 1; ++i) ++played;
        std::this_thread::sleep_for(60ms);
    }
    EXPECT_EQ(played, 40000) << SDL_GetErrorVB6();
    EXPECT_EQ(Mix_PlayingMusic(), 1);
    EXPECT_EQ(Mix_Playing(-1), 2);

    ASSERT_TRUE(m_server.start(m_pulseaudio)) << m_server.log_text();
    EXPECT_TRUE(wait_for_error_text("reopened")) << SDL_GetErrorVB6();
    const auto after = record_until_heard({k_music_hz, k_fx_hz[0], k_fx_hz[1]});
    EXPECT_TRUE(heard(after, k_music_hz)) << "music not heard after the restart";
    EXPECT_TRUE(heard(after, k_fx_hz[0])) << "effect not heard after the restart";
    EXPECT_TRUE(heard(after, k_fx_hz[1])) << "the play made meanwhile not heard";
}

// Closing while the device is lost and being reopened closes at once and cleanly;
// a new open then fails while the server is away and works once it is back.
TEST_F(DeviceLoss, CloseWhileLostThenOpenAgain) {
    ASSERT_EQ(Mix_PlayMusic(m_music, -1), 0) << SDL_GetErrorVB6();
    m_server.kill();
    ASSERT_TRUE(wait_for_error_text("still trying")) << SDL_GetErrorVB6();
    Mix_CloseAudio();
    EXPECT_EQ(Mix_PlayingMusic(), 0);
    EXPECT_EQ(Mix_OpenAudioVB6(k_rate, 0, 2, 1024), -1);

    ASSERT_TRUE(m_server.start(m_pulseaudio)) << m_server.log_text();
    ASSERT_EQ(Mix_OpenAudioVB6(k_rate, 0, 2, 1024), 0) << SDL_GetErrorVB6();
    m_music = Mix_LoadMUS(m_music_file.c_str());
    ASSERT_EQ(Mix_PlayMusic(m_music, -1), 0) << SDL_GetErrorVB6();
    EXPECT_TRUE(heard(record_until_heard({k_music_hz}), k_music_hz));
}

}  // namespace
