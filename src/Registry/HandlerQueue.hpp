// HandlerQueue: the requests waiting for the handler threads, queued by address and taken in turn,
// light users first.
//
// An address with nothing queued lately is sparse: its request goes before those of busy addresses,
// which take their turns one after another. An address becomes busy once its first request is taken,
// and stays so until a whole round passes without a request of it (as fq_codel treats its new and old
// flows), so that sending one request after another does not make an address sparse again; an
// address that asked (queued or refused) or had a job taken within the last second comes back busy
// too, so that addresses asking again as soon as they are answered or refused cannot pass for light
// users.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace Zarn::Build::Registry::Detail {

// With a bound, a full queue gives up the newest request of the busy address with the most queued:
// for a sparse newcomer even when that address queues no more than one, for a busy one only when
// that address would still queue more than the newcomer's (otherwise the newcomer is refused).
template <class Job>
class FairQueue {
  public:
    using Clock = std::chrono::steady_clock;
    // How long after its last request an address still counts as asking.
    static constexpr std::chrono::milliseconds kLately{1000};

    explicit FairQueue(std::size_t bound = 0) : bound_(bound) {}

    // Queues `job`; the job that gives its place up, if the queue was full (perhaps `job` itself).
    [[nodiscard]] std::optional<Job> push(std::string_view address, Job job, Clock::time_point now = Clock::now()) {
        const bool asked_lately = note_ask(address, now);
        // A busy address kept for its round that has asked nothing since is light again.
        if (auto kept = lines_.find(address); kept != lines_.end() && !asked_lately && kept->second.jobs.empty())
            forget(kept);
        if (bound_ == 0 || size_ < bound_) {
            queue(address, std::move(job), asked_lately);
            return std::nullopt;
        }
        const auto own = lines_.find(address);
        const bool sparse = own == lines_.end() ? !asked_lately : own->second.sparse;
        const std::size_t own_count = own == lines_.end() ? 0 : own->second.jobs.size();
        if (busiest_.empty()) return job;
        const auto& [most, newest, name] = *busiest_.rbegin();
        if (name == address || (!sparse && most <= own_count + 1)) return job;
        Line& line = lines_.find(name)->second;
        Job displaced = change(line, name, [](Line& changed) {
            Job last = std::move(changed.jobs.back().second);
            changed.jobs.pop_back();
            return last;
        });
        --size_;
        queue(address, std::move(job), asked_lately);
        return displaced;
    }

    // The next job: the oldest of the first sparse address, else of the busy address whose turn it is.
    // Its address counts as asking from then on, as its job keeps the handler busy.
    [[nodiscard]] std::optional<Job> pop(Clock::time_point now = Clock::now()) {
        while (!sparse_turns_.empty()) {
            const std::string_view name = sparse_turns_.front();
            sparse_turns_.pop_front();
            auto line = lines_.find(name);
            if (line->second.jobs.empty()) {
                lines_.erase(line);
                continue;
            }
            Job job = take_front(line->second, name);
            change(line->second, name, [](Line& changed) { changed.sparse = false; });
            (void)note_ask(name, now);
            busy_turns_.push_back(name);  // kept, if emptied, for one round
            return job;
        }
        while (!busy_turns_.empty()) {
            const std::string_view name = busy_turns_.front();
            busy_turns_.pop_front();
            auto line = lines_.find(name);
            if (line->second.jobs.empty()) {
                unlist(line->second, name);
                lines_.erase(line);
                continue;
            }
            Job job = take_front(line->second, name);
            busy_turns_.push_back(name);
            (void)note_ask(name, now);
            return job;
        }
        return std::nullopt;
    }

    // Takes back the newest job of `address` that `match` accepts, if it is still queued.
    template <class Match>
    [[nodiscard]] std::optional<Job> take_back(std::string_view address, Match&& match) {
        auto line = lines_.find(address);
        if (line == lines_.end()) return std::nullopt;
        auto& jobs = line->second.jobs;
        for (auto job = jobs.rbegin(); job != jobs.rend(); ++job) {
            if (!match(job->second)) continue;
            const auto at = std::prev(job.base());
            Job taken = change(line->second, line->first, [&](Line& changed) {
                Job kept = std::move(at->second);
                changed.jobs.erase(at);
                return kept;
            });
            --size_;
            return taken;
        }
        return std::nullopt;
    }

    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    // Takes every job out, in no particular order.
    [[nodiscard]] std::vector<Job> clear() {
        std::vector<Job> all;
        for (auto& [address, line] : lines_)
            for (auto& [arrival, job] : line.jobs) all.push_back(std::move(job));
        lines_.clear();
        sparse_turns_.clear();
        busy_turns_.clear();
        busiest_.clear();
        asks_.clear();
        last_ask_.clear();
        size_ = 0;
        return all;
    }

  private:
    struct Line {
        std::deque<std::pair<std::uint64_t, Job>> jobs;  // by arrival number
        bool sparse = true;
    };
    using Lines = std::map<std::string, Line, std::less<>>;

    // A busy line with jobs is ranked by (queued, newest arrival) for displacement.
    void unlist(const Line& line, std::string_view name) {
        if (!line.sparse && !line.jobs.empty()) busiest_.erase({line.jobs.size(), line.jobs.back().first, name});
    }
    void relist(const Line& line, std::string_view name) {
        if (!line.sparse && !line.jobs.empty()) busiest_.emplace(line.jobs.size(), line.jobs.back().first, name);
    }
    template <class Apply>
    decltype(auto) change(Line& line, std::string_view name, Apply&& apply) {
        unlist(line, name);
        if constexpr (std::is_void_v<decltype(apply(line))>) {
            apply(line);
            relist(line, name);
        } else {
            auto result = apply(line);
            relist(line, name);
            return result;
        }
    }
    Job take_front(Line& line, std::string_view name) {
        --size_;
        return change(line, name, [](Line& changed) {
            Job first = std::move(changed.jobs.front().second);
            changed.jobs.pop_front();
            return first;
        });
    }
    // Drops an empty line kept for its round.
    void forget(typename Lines::iterator line) {
        std::erase(line->second.sparse ? sparse_turns_ : busy_turns_, std::string_view(line->first));
        lines_.erase(line);
    }
    // Whether `address` asked within kLately before `now`; records this ask. What it keeps is bounded by
    // the addresses that asked within kLately.
    bool note_ask(std::string_view address, Clock::time_point now) {
        while (!asks_.empty() && asks_.begin()->first + kLately <= now) {
            last_ask_.erase(last_ask_.find(asks_.begin()->second));
            asks_.erase(asks_.begin());
        }
        auto last = last_ask_.find(address);
        const bool lately = last != last_ask_.end();
        if (!lately) last = last_ask_.emplace(std::string(address), now).first;
        asks_.erase({last->second, last->first});
        last->second = now;
        asks_.emplace(now, last->first);
        return lately;
    }
    void queue(std::string_view address, Job job, bool asked_lately) {
        auto line = lines_.find(address);
        if (line == lines_.end()) {
            line = lines_.emplace(std::string(address), Line{.jobs = {}, .sparse = !asked_lately}).first;
            (asked_lately ? busy_turns_ : sparse_turns_).push_back(line->first);
        }
        change(line->second, line->first,
               [&](Line& changed) { changed.jobs.emplace_back(++arrivals_, std::move(job)); });
        ++size_;
    }

    std::size_t bound_;
    std::size_t size_ = 0;
    std::uint64_t arrivals_ = 0;
    Lines lines_;  // every address queued, or kept busy for a round; its name stays put
    std::deque<std::string_view> sparse_turns_;
    std::deque<std::string_view> busy_turns_;
    std::set<std::tuple<std::size_t, std::uint64_t, std::string_view>> busiest_;
    std::map<std::string, Clock::time_point, std::less<>> last_ask_;  // of each address that asked lately
    std::set<std::pair<Clock::time_point, std::string_view>> asks_;   // the same, oldest first
};

// The one handler's requests in two kinds, each queued as above: those carrying a long body (an
// upload, which holds the handler long) and the rest. While both wait, the kinds take turns, so that
// uploads from many addresses hold a quick request up by one upload at most, and quick requests
// from many addresses cannot starve the uploads.
template <class Job>
class HandlerQueue {
  public:
    void push(std::string_view address, Job job, bool long_body) {
        (void)(long_body ? long_ : short_).push(address, std::move(job));
    }
    [[nodiscard]] std::optional<Job> pop() {
        const bool take_short = !short_.empty() && (long_.empty() || !short_last_);
        short_last_ = take_short;
        return take_short ? short_.pop() : long_.pop();
    }
    template <class Match>
    [[nodiscard]] std::optional<Job> take_back(std::string_view address, Match&& match) {
        if (auto job = short_.take_back(address, match)) return job;
        return long_.take_back(address, match);
    }
    [[nodiscard]] bool empty() const noexcept { return short_.empty() && long_.empty(); }
    [[nodiscard]] std::vector<Job> clear() {
        std::vector<Job> all = short_.clear();
        for (Job& job : long_.clear()) all.push_back(std::move(job));
        return all;
    }

  private:
    FairQueue<Job> short_;
    FairQueue<Job> long_;
    bool short_last_ = false;
};

}  // namespace Zarn::Build::Registry::Detail
