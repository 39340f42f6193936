#include "patching/delivery/retry_policy.hpp"

#include "patching/delivery/patch_url.hpp"

#include <algorithm>
#include <thread>

namespace morvane {
namespace {

// A mirror is a folder address; the patch's address is built from it as
// from the manifest's folder, which has no "/" at its end.
std::string folder_base(std::string base)
{
    while (base.ends_with('/') && !base.ends_with("//"))
        base.pop_back();
    return base;
}

} // namespace

PatchSources patch_sources(const std::string& manifest_url, const std::vector<std::string>& mirrors)
{
    PatchSources sources{{patch_base_url(manifest_url)}, 0};
    std::vector<std::string> seen{folder_base(sources.base_urls.front())};
    for (const std::string& mirror : mirrors) {  // at most max_mirrors kept
        if (sources.base_urls.size() > max_mirrors)
            break;
        std::string folder = folder_base(mirror);
        if (std::find(seen.begin(), seen.end(), folder) != seen.end())
            continue;
        seen.push_back(folder);
        sources.base_urls.push_back(mirror);
    }
    return sources;
}

std::vector<std::size_t> source_order(const PatchSources& sources)
{
    std::vector<std::size_t> order;
    std::size_t preferred = sources.preferred < sources.base_urls.size() ? sources.preferred : 0;
    order.push_back(preferred);
    for (std::size_t i = 0; i < sources.base_urls.size(); ++i) {
        if (i != preferred)
            order.push_back(i);
    }
    return order;
}

std::string source_patch_url(const PatchSources& sources, std::size_t source, std::string_view name)
{
    // The manifest's folder is used as it stands; a mirror may end in "/".
    const std::string& base = sources.base_urls[source];
    return patch_url(source == 0 ? base : folder_base(base), name);
}

bool is_transient_status(long status)
{
    return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

bool may_attempt(const RetryPolicy& policy, const SourceTries& tries)
{
    return tries.attempts < std::max(policy.attempts_per_source, 1u);
}

bool may_start_over(const RetryPolicy& policy, SourceTries& tries)
{
    return ++tries.without_progress < policy.attempts_without_progress;
}

std::optional<std::chrono::milliseconds> wait_before_retry(const RetryPolicy& policy, SourceTries& tries,
                                                           const TransientFailure& failure,
                                                           std::chrono::milliseconds& waited)
{
    // A stall held the run for its window as surely as a wait would have.
    waited += failure.stalled;
    // Waiting on a host that cannot be reached would only hold the player
    // back while another source may serve; the last source keeps its retries.
    if (failure.unreachable && !failure.progress && failure.others_left)
        return std::nullopt;
    tries.without_progress = failure.progress ? 0 : tries.without_progress + 1;
    if (tries.without_progress >= policy.attempts_without_progress)
        return std::nullopt;
    if (failure.stalled.count() > 0 && waited >= policy.wait_budget)
        return std::nullopt;
    std::chrono::milliseconds wait{0};
    if (tries.without_progress > 0 && !policy.backoff.empty())
        wait = policy.backoff[std::min<std::size_t>(tries.without_progress, policy.backoff.size()) - 1];
    if (failure.retry_after)
        wait = std::min<std::chrono::milliseconds>(*failure.retry_after, policy.retry_after_limit);
    if (wait.count() == 0)
        return wait;
    if (waited >= policy.wait_budget)
        return std::nullopt;
    wait = std::min(wait, policy.wait_budget - waited);
    waited += wait;
    return wait;
}

void wait_for(const Sleep& sleep, std::chrono::milliseconds wait)
{
    if (sleep)
        sleep(wait);
    else
        std::this_thread::sleep_for(wait);
}

std::string wait_text(std::chrono::milliseconds wait)
{
    auto tenths = (wait.count() + 50) / 100;
    if (tenths % 10 == 0)
        return std::to_string(tenths / 10) + " s";
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

} // namespace morvane
