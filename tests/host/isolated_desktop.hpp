#pragma once
// A desktop of the test's own for the system's default handlers: the XDG
// folders point into a temporary folder whose one application, a shell script,
// writes each address it is asked to open into a log. https: links and folders
// go to it; nothing else has a handler. Installed once per test program, before
// the first test, because GIO reads the handler database only once.

#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace morvane::test {

class IsolatedDesktop : public testing::Environment {
public:
    void SetUp() override
    {
        m_root = std::make_unique<TempDir>();
        const auto& root = m_root->path();
        std::filesystem::create_directories(root / "data/applications");
        std::filesystem::create_directories(root / "config");
        std::filesystem::create_directories(root / "empty");
        write_file(root / "handler.sh",
                   "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log_path().string() + "'\n");
        ::chmod((root / "handler.sh").c_str(), 0755);
        write_file(root / "data/applications/morvane-test-handler.desktop",
                   "[Desktop Entry]\nType=Application\nName=Test handler\nExec=" + (root / "handler.sh").string() +
                       " %u\nMimeType=x-scheme-handler/https;inode/directory;\nNoDisplay=true\n");
        write_file(root / "config/mimeapps.list",
                   "[Default Applications]\nx-scheme-handler/https=morvane-test-handler.desktop\n"
                   "inode/directory=morvane-test-handler.desktop\n");
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (root / "empty").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (root / "empty").c_str(), 1);
        s_instance = this;
    }

    void TearDown() override { m_root.reset(); }

    [[nodiscard]] std::filesystem::path log_path() const { return m_root->path() / "opened.log"; }

    // Waits up to five seconds for the handler to have been given an address
    // containing `needle`.
    [[nodiscard]] static bool handler_received(const std::string& needle)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(s_instance->log_path());
            std::stringstream text;
            text << in.rdbuf();
            if (text.str().find(needle) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    std::unique_ptr<TempDir> m_root;
    static inline IsolatedDesktop* s_instance = nullptr;
};

inline testing::Environment* const isolated_desktop = testing::AddGlobalTestEnvironment(new IsolatedDesktop);

// Waits up to five seconds for a file that a detached process writes, and
// returns its text once it ends with `terminator`.
[[nodiscard]] inline std::string wait_for_file(const std::filesystem::path& path, const std::string& terminator)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string text;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(path);
        std::stringstream buffer;
        buffer << in.rdbuf();
        text = buffer.str();
        if (text.ends_with(terminator))
            return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return text;
}

// A stand-in game: a shell script that records its arguments (one per line),
// its working folder, its parent, its session and the files it holds open into `record`,
// ending with "end".
inline void write_stand_in_game(const std::filesystem::path& path, const std::filesystem::path& record)
{
    write_file(path, "#!/bin/sh\n"
                     "out='" + record.string() + "'\n"
                     "for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done > \"$out.tmp\"\n"
                     "printf 'cwd=%s\\n' \"$(pwd -P)\" >> \"$out.tmp\"\n"
                     "printf 'ppid=%s\\n' \"$(cut -d' ' -f4 /proc/$$/stat)\" >> \"$out.tmp\"\n"
                     "printf 'sid=%s\\n' \"$(cut -d' ' -f6 /proc/$$/stat)\" >> \"$out.tmp\"\n"
                     "ls -l /proc/$$/fd/ >> \"$out.tmp\"\n"
                     "echo end >> \"$out.tmp\"\n"
                     "mv \"$out.tmp\" \"$out\"\n");
    ::chmod(path.c_str(), 0755);
}

} // namespace morvane::test
