#include "host/platform/platform.hpp"

#include <gio/gio.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

namespace morvane::platform {
namespace {

// Where the started program failed, sent back through the status pipe.
enum class StartStage : int { enter_folder = 1, exec = 2, fork = 3 };

struct StartFailure {
    StartStage stage;
    int error;
};

int code_for_errno(int error)
{
    switch (error) {
    case ENOENT:
        return shell_open_file_not_found;
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
        return shell_open_path_not_found;
    case EACCES:
    case EPERM:
    case ETXTBSY:
        return shell_open_access_denied;
    case ENOMEM:
    case EAGAIN:
        return shell_open_out_of_resources;
    default:
        // ENOEXEC and the rarer exec failures all mean "this is not a program
        // this system can run".
        return shell_open_bad_format;
    }
}

int code_for_failure(const StartFailure& failure)
{
    if (failure.stage == StartStage::enter_folder && failure.error != EACCES)
        return shell_open_path_not_found;
    return code_for_errno(failure.error);
}

// The code for a file whose metadata cannot be read: a missing file in an
// existing folder is "file not found", anything missing above it "path not found".
int code_for_missing(const std::filesystem::path& file, int error)
{
    if (error != ENOENT)
        return code_for_errno(error);
    struct stat parent {};
    auto folder = file.parent_path();
    if (folder.empty() || ::stat(folder.c_str(), &parent) == 0)
        return shell_open_file_not_found;
    return shell_open_path_not_found;
}

// A Windows program starts with the DOS header's "MZ".
bool is_windows_program(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    char magic[2] = {};
    return in.read(magic, 2) && magic[0] == 'M' && magic[1] == 'Z';
}

std::vector<std::string> split_on_spaces(const std::string& parameters)
{
    std::vector<std::string> words;
    std::string word;
    for (char c : parameters) {
        if (c != ' ') {
            word += c;
            continue;
        }
        if (!word.empty())
            words.push_back(std::move(word));
        word.clear();
    }
    if (!word.empty())
        words.push_back(std::move(word));
    return words;
}

void write_failure(int fd, StartStage stage, int error)
{
    StartFailure failure{stage, error};
    [[maybe_unused]] auto written = ::write(fd, &failure, sizeof failure);
}

// Runs in the grandchild, after fork in a threaded process: only
// async-signal-safe calls from here on.
[[noreturn]] void exec_detached(char* const* argv, const char* folder, int status_fd)
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        sigaction(sig, &default_action, nullptr);

    int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0 && null_fd != STDIN_FILENO) {
        ::dup2(null_fd, STDIN_FILENO);
        ::close(null_fd);
    }
    // The game keeps none of the launcher's files, sockets or pipes; the
    // status pipe closes itself when exec succeeds.
    if (status_fd > 3)
        ::close_range(3, static_cast<unsigned>(status_fd - 1), 0);
    ::close_range(static_cast<unsigned>(status_fd + 1), UINT_MAX, 0);

    if (::chdir(folder) != 0) {
        write_failure(status_fd, StartStage::enter_folder, errno);
        ::_exit(127);
    }
    ::execv(argv[0], argv);
    write_failure(status_fd, StartStage::exec, errno);
    ::_exit(127);
}

// Starts argv[0] in `folder` as a process of its own session whose parent is
// the init process: the intermediate child exits at once and is reaped here,
// so no zombie is left and nothing waits for the program.
int start_detached(const std::vector<std::string>& args, const std::filesystem::path& folder)
{
    std::vector<char*> argv;
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::string folder_text = folder.string();

    int status_pipe[2];
    if (::pipe2(status_pipe, O_CLOEXEC) != 0)
        return shell_open_out_of_resources;

    pid_t child = ::fork();
    if (child < 0) {
        ::close(status_pipe[0]);
        ::close(status_pipe[1]);
        return shell_open_out_of_resources;
    }
    if (child == 0) {
        ::close(status_pipe[0]);
        ::setsid();
        pid_t grandchild = ::fork();
        if (grandchild < 0)
            write_failure(status_pipe[1], StartStage::fork, errno);
        if (grandchild != 0)
            ::_exit(0);
        exec_detached(argv.data(), folder_text.c_str(), status_pipe[1]);
    }

    ::close(status_pipe[1]);
    int wait_status = 0;
    while (::waitpid(child, &wait_status, 0) < 0 && errno == EINTR) {
    }
    StartFailure failure{};
    ssize_t got = 0;
    do {
        got = ::read(status_pipe[0], &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    ::close(status_pipe[0]);
    // End of file without a report: exec closed the pipe, the program runs.
    if (got == 0)
        return shell_open_ok;
    if (got != static_cast<ssize_t>(sizeof failure))
        return shell_open_out_of_resources;
    return code_for_failure(failure);
}

int open_with_default_handler(const std::filesystem::path& file)
{
    GFile* location = g_file_new_for_path(file.c_str());
    char* uri = g_file_get_uri(location);
    g_object_unref(location);
    GError* error = nullptr;
    gboolean launched = g_app_info_launch_default_for_uri(uri, nullptr, &error);
    g_free(uri);
    g_clear_error(&error);
    return launched ? shell_open_ok : shell_open_no_association;
}

} // namespace

std::optional<std::filesystem::path> executable_path()
{
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty())
        return std::nullopt;
    return path;
}

int shell_open(const std::filesystem::path& file, const std::string& parameters,
               const std::filesystem::path& directory)
{
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0)
        return code_for_missing(file, errno);
    // Folders, devices and pipes are never run, and never read here either.
    if (!S_ISREG(info.st_mode))
        return open_with_default_handler(file);

    std::vector<std::string> args;
    if (is_windows_program(file)) {
        // Linux cannot run a Windows program itself; Wine can, when installed.
        char* wine = g_find_program_in_path("wine");
        if (!wine)
            return shell_open_no_association;
        args.emplace_back(wine);
        g_free(wine);
    } else if (::access(file.c_str(), X_OK) != 0) {
        return open_with_default_handler(file);
    }
    // The program is named by an absolute path: it starts in `directory`,
    // where a relative name would no longer be found.
    std::error_code ec;
    auto absolute = std::filesystem::absolute(file, ec);
    args.push_back(ec ? file.string() : absolute.string());
    for (auto& word : split_on_spaces(parameters))
        args.push_back(std::move(word));
    return start_detached(args, directory);
}

Result<void> open_url(const std::string& url)
{
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error))
        return {};
    std::string line = error ? error->message : "Couldn't open " + url;
    g_clear_error(&error);
    return fail(std::move(line));
}

} // namespace morvane::platform
