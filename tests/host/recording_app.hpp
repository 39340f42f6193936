#pragma once
// A HostApp for tests: records what the command surface asks of the
// application, with a launcher folder of the test's choosing (and its own
// data folder inside it). shell_open can
// be answered with a fixed code or passed on to the real platform call.

#include "host/app.hpp"
#include "host/platform/platform.hpp"

#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace morvane::test {

struct Replacement {
    std::filesystem::path program;
    std::filesystem::path verified;
    std::string verified_bytes;  // what the file held when it was handed over
};

struct ShellOpenCall {
    std::filesystem::path file;
    std::string parameters;
    std::filesystem::path directory;
};

class RecordingApp : public HostApp {
public:
    explicit RecordingApp(std::filesystem::path launcher_dir)
        : program(launcher_dir / "morvane-launcher"), m_launcher_dir(std::move(launcher_dir))
    {
    }

    void emit_event(std::string_view event, std::string payload_json) override
    {
        std::lock_guard lock(m_mutex);
        events.push_back(std::string(event) + " " + payload_json);
    }
    void request_exit(int status) override { exit_requests.push_back(status); }
    Result<void> open_url(const std::string& url) override
    {
        opened_urls.push_back(url);
        if (open_url_error)
            return fail(*open_url_error);
        return {};
    }
    int shell_open(const std::filesystem::path& file, const std::string& parameters,
                   const std::filesystem::path& directory) override
    {
        shell_opens.push_back({file, parameters, directory});
        if (shell_open_code)
            return *shell_open_code;
        return platform::shell_open(file, parameters, directory);
    }
    std::filesystem::path launcher_dir() const override { return m_launcher_dir; }
    // Never the test program's own file: a name in the test's launcher folder.
    std::optional<std::filesystem::path> program_path() const override { return program; }
    std::string program_version() const override { return version ? *version : HostApp::program_version(); }
    // Records the replace instead of running anything. With `replace_error`
    // it fails and leaves the verified file where it is: discarding it is the
    // caller's part. With `system_replace` the platform's own replace runs, for
    // tests whose program file cannot be replaced (on success it would end
    // the test program).
    Result<void> replace_program(const std::filesystem::path& program_file,
                                 const std::filesystem::path& verified) override
    {
        {
            // Closed before the replace: Windows renames no file held open.
            std::ifstream in(verified, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::lock_guard lock(m_mutex);
            replacements.push_back({program_file, verified, std::move(bytes)});
        }
        if (system_replace)
            return HostApp::replace_program(program_file, verified);
        if (!replace_error)
            return {};
        return fail(*replace_error);
    }
    void remove_replaced_program(const std::filesystem::path& program_file) override
    {
        std::lock_guard lock(m_mutex);
        removed_replaced.push_back(program_file);
    }
    // Never the user's own data folder: one inside the test's launcher folder.
    Result<std::filesystem::path> data_dir() const override { return m_launcher_dir / "launcher-data"; }

    std::mutex m_mutex;
    std::vector<std::string> events;
    std::vector<int> exit_requests;
    std::vector<std::string> opened_urls;
    std::optional<std::string> open_url_error;
    std::vector<ShellOpenCall> shell_opens;
    std::optional<int> shell_open_code;  // unset: the real platform call
    std::filesystem::path program;
    std::vector<Replacement> replacements;
    std::optional<std::string> replace_error;
    bool system_replace = false;
    std::optional<std::string> version;  // unset: this build's
    std::vector<std::filesystem::path> removed_replaced;

private:
    std::filesystem::path m_launcher_dir;
};

} // namespace morvane::test
