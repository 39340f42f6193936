#include "host/platform/platform.hpp"
#include "host/platform/self_replace.hpp"

#include <gio/gio.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

namespace morvane::platform {
namespace {

// The environment as the program received it, kept by init_process.
bool g_environment_kept = false;
std::vector<std::string> g_start_environment;
// The arguments and the working folder the program was started with, kept by
// init_process for replace_and_restart.
std::vector<std::string> g_start_arguments;
std::string g_start_folder;

// Closes a descriptor on every path.
class UniqueFd {
public:
    explicit UniqueFd(int fd) : m_fd(fd) {}
    ~UniqueFd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    [[nodiscard]] int get() const { return m_fd; }

private:
    int m_fd;
};

struct LaunchContextUnref {
    void operator()(GAppLaunchContext* context) const { g_object_unref(context); }
};
using LaunchContext = std::unique_ptr<GAppLaunchContext, LaunchContextUnref>;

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

// Gives the program /dev/null in each standard slot that holds no descriptor
// the launcher was given itself: a closed one, or one of the launcher's own
// (they are all close-on-exec). Input is always /dev/null, as the game is
// started from a window, not from a terminal. Async-signal-safe.
void settle_standard_descriptors()
{
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0)
        return;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fd == null_fd)
            continue;
        int flags = ::fcntl(fd, F_GETFD);
        if (fd == STDIN_FILENO || flags < 0 || (flags & FD_CLOEXEC) != 0)
            ::dup2(null_fd, fd);
    }
    if (null_fd > STDERR_FILENO)
        ::close(null_fd);
}

// Runs in the grandchild, after fork in a threaded process: only
// async-signal-safe calls from here on.
[[noreturn]] void exec_detached(char* const* argv, char* const* envp, const char* folder, int status_fd)
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        sigaction(sig, &default_action, nullptr);

    // The status pipe leaves the standard slots before they are filled.
    if (status_fd <= STDERR_FILENO) {
        int moved = ::fcntl(status_fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved < 0) {
            write_failure(status_fd, StartStage::exec, errno);
            ::_exit(127);
        }
        status_fd = moved;
    }
    settle_standard_descriptors();
    // The game keeps none of the launcher's files, sockets or pipes; the
    // status pipe closes itself when exec succeeds.
    if (status_fd > 3)
        ::close_range(3, static_cast<unsigned>(status_fd - 1), 0);
    ::close_range(static_cast<unsigned>(status_fd + 1), UINT_MAX, 0);

    if (::chdir(folder) != 0) {
        write_failure(status_fd, StartStage::enter_folder, errno);
        ::_exit(127);
    }
    ::execve(argv[0], argv, envp);
    write_failure(status_fd, StartStage::exec, errno);
    ::_exit(127);
}

// The environment a started program gets: the one the launcher was given
// (see init_process), or the current one when none was kept.
std::vector<std::string> program_environment()
{
    if (g_environment_kept)
        return g_start_environment;
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry)
        entries.emplace_back(*entry);
    return entries;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (auto& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Starts argv[0] in `folder` as a process of its own session whose parent is
// the init process: the intermediate child exits at once and is reaped here,
// so no zombie is left and nothing waits for the program.
int start_detached(std::vector<std::string> args, const std::filesystem::path& folder)
{
    auto argv = pointers_to(args);
    auto environment = program_environment();
    auto envp = pointers_to(environment);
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
        exec_detached(argv.data(), envp.data(), folder_text.c_str(), status_pipe[1]);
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

// A launch context that gives the handler the environment the launcher was
// started with, like the programs it starts itself.
LaunchContext start_context()
{
    LaunchContext context(g_app_launch_context_new());
    if (!g_environment_kept)
        return context;
    gchar** current = g_get_environ();
    for (gchar** entry = current; *entry; ++entry) {
        std::string_view text(*entry);
        g_app_launch_context_unsetenv(context.get(), std::string(text.substr(0, text.find('='))).c_str());
    }
    g_strfreev(current);
    for (const auto& entry : g_start_environment) {
        auto equals = entry.find('=');
        if (equals != std::string::npos)
            g_app_launch_context_setenv(context.get(), entry.substr(0, equals).c_str(),
                                        entry.substr(equals + 1).c_str());
    }
    return context;
}

enum class FileKind { native_program, windows_program, document };

// What the desktop shell would make of a regular file: a program is known by
// its first bytes (a Windows program's "MZ", a script's "#!", ELF's magic)
// or by its execute permission; anything else is a document.
FileKind kind_of(const std::filesystem::path& file)
{
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) {
        // A program may be runnable without being readable: only trying tells.
        return FileKind::native_program;
    }
    unsigned char magic[4] = {};
    ssize_t got = 0;
    do {
        got = ::read(fd.get(), magic, sizeof magic);
    } while (got < 0 && errno == EINTR);
    if (got >= 2 && magic[0] == 'M' && magic[1] == 'Z')
        return FileKind::windows_program;
    if (got >= 2 && magic[0] == '#' && magic[1] == '!')
        return FileKind::native_program;
    if (got == 4 && magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F')
        return FileKind::native_program;
    if (::access(file.c_str(), X_OK) == 0)
        return FileKind::native_program;
    return FileKind::document;
}

int open_with_default_handler(const std::filesystem::path& file)
{
    GFile* location = g_file_new_for_path(file.c_str());
    char* uri = g_file_get_uri(location);
    g_object_unref(location);
    GError* error = nullptr;
    gboolean launched = g_app_info_launch_default_for_uri(uri, start_context().get(), &error);
    g_free(uri);
    g_clear_error(&error);
    return launched ? shell_open_ok : shell_open_no_association;
}

// The program's arguments as the kernel recorded them at its start: NUL
// separated, the last one NUL terminated.
std::vector<std::string> start_arguments()
{
    auto text = read_small_file("/proc/self/cmdline", 1 << 20);
    std::vector<std::string> arguments;
    if (!text)
        return arguments;
    std::size_t start = 0;
    while (start < text->size()) {
        auto end = text->find('\0', start);
        if (end == std::string::npos)
            end = text->size();
        arguments.push_back(text->substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

std::string system_line(std::string_view what, int error)
{
    return std::string(what) + ": " + std::strerror(error);
}

} // namespace

void init_process()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free slot is this one: the slots below it are open by now.
        int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd > fd)
            ::close(null_fd);
    }
    g_start_environment.clear();
    for (char** entry = environ; entry && *entry; ++entry) {
        // The launcher's own start-up notification: the toolkit takes it
        // from the environment, and it means nothing to another program.
        if (std::string_view(*entry).starts_with("DESKTOP_STARTUP_ID="))
            continue;
        g_start_environment.emplace_back(*entry);
    }
    g_environment_kept = true;
    g_start_arguments = start_arguments();
    char folder[PATH_MAX];
    g_start_folder = ::getcwd(folder, sizeof folder) ? folder : "";
}

Result<std::string> read_small_file(const std::filesystem::path& path, std::uint64_t limit)
{
    struct stat info {};
    // Checked before opening: opening a pipe waits for a writer, and opening
    // a device may do something.
    if (::stat(path.c_str(), &info) != 0)
        return fail(std::strerror(errno));
    if (!S_ISREG(info.st_mode))
        return fail("not a regular file");
    // Non-blocking all the same, should a pipe take the file's place meanwhile.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0)
        return fail(std::strerror(errno));
    if (::fstat(fd.get(), &info) != 0)
        return fail(std::strerror(errno));
    if (!S_ISREG(info.st_mode))
        return fail("not a regular file");
    auto too_large = "larger than " + std::to_string(limit) + " bytes";
    if (static_cast<std::uint64_t>(info.st_size) > limit)
        return fail(too_large);
    // One byte more than the limit shows a file that grew since fstat.
    std::string text(static_cast<std::size_t>(limit) + 1, '\0');
    std::size_t total = 0;
    while (total < text.size()) {
        ssize_t got = ::read(fd.get(), text.data() + total, text.size() - total);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return fail(std::strerror(errno));
        if (got == 0)
            break;
        total += static_cast<std::size_t>(got);
    }
    if (total > limit)
        return fail(too_large);
    text.resize(total);
    return text;
}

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
    switch (kind_of(file)) {
    case FileKind::document:
        return open_with_default_handler(file);
    case FileKind::windows_program: {
        // Linux cannot run a Windows program itself; Wine can, when installed.
        char* wine = g_find_program_in_path("wine");
        if (!wine)
            return shell_open_no_association;
        args.emplace_back(wine);
        g_free(wine);
        break;
    }
    case FileKind::native_program:
        // Started even when it may not be: the system's refusal (no execute
        // permission, a noexec mount) answers "access denied", and the
        // launcher stays open.
        break;
    }
    // The program is named by an absolute path: it starts in `directory`,
    // where a relative name would no longer be found.
    std::error_code ec;
    auto absolute = std::filesystem::absolute(file, ec);
    args.push_back(ec ? file.string() : absolute.string());
    for (auto& word : split_on_spaces(parameters))
        args.push_back(std::move(word));
    return start_detached(std::move(args), directory);
}

Result<void> open_url(const std::string& url)
{
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), start_context().get(), &error))
        return {};
    std::string line = error ? error->message : "Couldn't open " + url;
    g_clear_error(&error);
    return fail(std::move(line));
}

Result<std::filesystem::path> launcher_data_folder()
{
    // The base directory rules: a relative XDG_CACHE_HOME is invalid and ignored.
    const char* cache = std::getenv("XDG_CACHE_HOME");
    if (cache && cache[0] == '/')
        return std::filesystem::path(cache) / "MorvaneRO";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/')
        return std::filesystem::path(home) / ".cache" / "MorvaneRO";
    return fail("Couldn't find the cache folder: neither XDG_CACHE_HOME nor HOME is an absolute path");
}

std::filesystem::path replaced_program_path(const std::filesystem::path& program)
{
    auto side = program;
    side += ".old";
    return side;
}

Result<void> replace_and_restart(const std::filesystem::path& program, const std::filesystem::path& verified)
{
    auto failed = [&verified](std::string line) -> Result<void> {
        ::unlink(verified.c_str());
        return fail(std::move(line));
    };
    // The new file runs as the old one did: same permission bits.
    struct stat old_program {};
    if (::stat(program.c_str(), &old_program) != 0)
        return failed(system_line(program.string(), errno));
    if (::chmod(verified.c_str(), old_program.st_mode & 07777) != 0)
        return failed(system_line(verified.string(), errno));
    if (g_start_arguments.empty())
        return failed("its start arguments are unknown");
    // Built before the rename: after it, nothing may fail but the exec.
    auto arguments = g_start_arguments;
    auto environment = program_environment();
    auto argv = pointers_to(arguments);
    auto envp = pointers_to(environment);

    // One step: a kill before it leaves the old program under its name, a
    // kill after it the new one. The running process keeps its own copy.
    if (::rename(verified.c_str(), program.c_str()) != 0)
        return failed(system_line(program.string(), errno));
    if (int folder = ::open(program.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    if (!g_start_folder.empty() && ::chdir(g_start_folder.c_str()) != 0)
        return fail(system_line(g_start_folder, errno));
    // The window toolkit's and the web view's descriptors (its helper
    // processes' sockets among them) must close with this image, or the
    // helpers would live on, talking to nobody.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    // A signal mask and an ignored signal outlive an exec: the new program
    // starts with neither, as the old one did, not with this thread's.
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(program.c_str(), argv.data(), envp.data());
    // The new file is in place but could not be run from here: the next start
    // runs it. The old image goes on with the game patches.
    return fail(system_line(program.string(), errno));
}

void remove_replaced_program(const std::filesystem::path& program)
{
    // Nothing is left beside the program here, as the rename replaced the
    // old file; a side file from another system's habits is removed all the same.
    ::unlink(replaced_program_path(program).c_str());
}

} // namespace morvane::platform
