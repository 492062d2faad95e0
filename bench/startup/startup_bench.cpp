// Start-up time of the test window against a bare Qt window: the time from exec to the map of
// the program's first top-level window, under a private Xvfb, runs of the two interleaved.
//
// usage: startup_bench [--runs N] [--env NAME=VALUE]... WORK_DIR BASELINE PROGRAM...
// Every program runs in WORK_DIR (where example_media/ lies) with SDL's dummy audio driver and
// is killed once its window is up. Prints each one's median and its ratio to the baseline's.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Starts Xvfb on a display of its choosing; returns the display name, or "" on failure.
std::string startXvfb(pid_t* pid) {
    int fds[2];
    if (pipe(fds) != 0) return "";
    const std::string fd = std::to_string(fds[1]);
    std::vector<std::string> args = {"Xvfb", "-displayfd", fd,          "-screen",
                                     "0",    "800x600x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(pid, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return "";
    }
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    return number.empty() ? "" : ":" + number;
}

struct Run {
    double seconds = -1;  // exec to map, or -1 when no window came
};

// Waits for the next event of `type`, up to `deadline`. False on timeout.
bool nextEvent(Display* display, int type, double deadline, XEvent* event) {
    const int fd = ConnectionNumber(display);
    for (;;) {
        while (XPending(display) > 0) {
            XNextEvent(display, event);
            if (event->type == type) return true;
        }
        const double left = deadline - now();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, static_cast<int>(left * 1000) + 1);
    }
}

Run runOnce(Display* display, const std::string& program, const std::string& workDir,
            const std::vector<std::string>& env) {
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    std::string path = program;
    char* argv[] = {path.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    // Nothing left over from the previous run.
    XSync(display, True);
    Run run;
    pid_t pid = 0;
    const double start = now();
    const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        std::fprintf(stderr, "cannot start %s: %s\n", program.c_str(), std::strerror(rc));
        return run;
    }
    XEvent event;
    // Override-redirect windows (tooltips, menus) are not the program's window.
    while (nextEvent(display, MapNotify, start + 30, &event)) {
        if (!event.xmap.override_redirect) {
            run.seconds = now() - start;
            break;
        }
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // Let the server tear the client's windows down before the next start.
    XSync(display, True);
    return run;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char* argv[]) {
    int runs = 21;
    std::vector<std::string> extraEnv;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc) {
            runs = std::atoi(argv[++i]);
        } else if (a == "--env" && i + 1 < argc) {
            extraEnv.push_back(argv[++i]);
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() < 3 || runs < 1) {
        std::fprintf(stderr,
                     "usage: startup_bench [--runs N] [--env NAME=VALUE]... WORK_DIR BASELINE "
                     "PROGRAM...\n");
        return 2;
    }
    // The programs start in WORK_DIR: their paths must not depend on ours.
    auto absolute = [](const std::string& path) {
        char* full = realpath(path.c_str(), nullptr);
        std::string result = full ? full : path;
        std::free(full);
        return result;
    };
    const std::string workDir = absolute(positional[0]);
    std::vector<std::string> programs;
    for (size_t i = 1; i < positional.size(); ++i) programs.push_back(absolute(positional[i]));

    pid_t xvfb = 0;
    const std::string displayName = startXvfb(&xvfb);
    if (displayName.empty()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    Display* display = XOpenDisplay(displayName.c_str());
    if (!display) {
        std::fprintf(stderr, "cannot open display %s\n", displayName.c_str());
        kill(xvfb, SIGTERM);
        return 1;
    }
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, True);

    // The environment every program gets: ours, the display, the audio driver, the extras.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("SDL_AUDIODRIVER=", 0) == 0) continue;
        env.push_back(entry);
    }
    env.push_back("DISPLAY=" + displayName);
    env.push_back("SDL_AUDIODRIVER=dummy");
    for (const auto& extra : extraEnv) {
        const std::string name = extra.substr(0, extra.find('=') + 1);
        env.erase(std::remove_if(env.begin(), env.end(),
                                 [&](const std::string& e) { return e.rfind(name, 0) == 0; }),
                  env.end());
        env.push_back(extra);
    }

    // One unmeasured run of each warms the page cache.
    for (const auto& program : programs) runOnce(display, program, workDir, env);

    // Rounds of one run each, the order turned by one every round, so that no program always
    // follows the same one.
    const size_t n = programs.size();
    std::vector<std::vector<double>> times(n);
    int failed = 0;
    for (int i = 0; i < runs; ++i) {
        for (size_t k = 0; k < n; ++k) {
            const size_t which = (i + k) % n;
            const Run r = runOnce(display, programs[which], workDir, env);
            if (r.seconds < 0) {
                ++failed;
                continue;
            }
            times[which].push_back(r.seconds);
        }
    }
    XCloseDisplay(display);
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);

    for (const auto& t : times) {
        if (t.empty()) {
            std::fprintf(stderr, "no window in %d runs\n", failed);
            return 1;
        }
    }
    const double base = median(times[0]);
    std::printf("%d rounds, runs without a window: %d\n", runs, failed);
    for (size_t k = 0; k < n; ++k) {
        const double m = median(times[k]);
        std::printf("%-10s median %7.1f ms  min %7.1f ms", k == 0 ? "baseline" : "program", m * 1e3,
                    *std::min_element(times[k].begin(), times[k].end()) * 1e3);
        if (k > 0) std::printf("  ratio %.3f (%+.1f ms)", m / base, (m - base) * 1e3);
        std::printf("  %s\n", programs[k].c_str());
    }
    return failed ? 1 : 0;
}
