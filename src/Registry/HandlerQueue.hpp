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
#include <algorithm>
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

// The costly requests waiting for the workers (password checks), shared between addresses and
// between the accounts the work is for: requests for one account from many addresses are one
// account's demand, as the check is per account. A job queued light (below) goes first; among the
// rest, the next is the one whose address and account were both served least lately (the later of
// the two decides, then the earlier, then arrival), so that an account or address just served waits
// for every other, and one served more than a second ago counts as never served. A full queue gives
// up the newest job of the account or address with the most queued: for a newcomer whose account
// and address asked nothing lately (light; a job given up counts as asking), whenever that holder
// is not light itself; for any other, only when that holder would still queue two more than the
// newcomer's own address or account, whichever queues more (otherwise the newcomer is refused).
// Each call looks at every queued job, on the I/O thread for a push, so the queue is never longer
// than kMostQueued.
template <class Job>
class CostlyQueue;

template <class Job>
class AccountFairQueue {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kLately{1000};
    static constexpr std::size_t kMostQueued = 256;

    explicit AccountFairQueue(std::size_t bound = kMostQueued)
        : bound_(std::clamp<std::size_t>(bound, 1, kMostQueued)) {}

    // Queues `job`; the job that gives its place up, if the queue was full (perhaps `job` itself).
    [[nodiscard]] std::optional<Job> push(std::string_view address, std::string_view account, Job job,
                                          Clock::time_point now = Clock::now()) {
        forget_before(now);
        const bool light = !queues(Kind::Address, address) && !queues(Kind::Account, account) &&
                           !addresses_.contains(address) && !accounts_.contains(account);
        addresses_.note(address, now);
        accounts_.note(account, now);
        if (entries_.size() >= bound_) {
            const auto victim = displaced_for(address, account, light);
            if (!victim) return job;
            // Refused, its address and account asked lately: asking again at once is not light.
            addresses_.note((*victim)->address, now);
            accounts_.note((*victim)->account, now);
            Job given = std::move((*victim)->job);
            entries_.erase(*victim);
            entries_.push_back({std::string(address), std::string(account), ++arrivals_, light, std::move(job)});
            return given;
        }
        entries_.push_back({std::string(address), std::string(account), ++arrivals_, light, std::move(job)});
        return std::nullopt;
    }

    [[nodiscard]] std::optional<Job> pop(Clock::time_point now = Clock::now()) { return pop_weighing(now, nullptr); }

    // A job pop gave is done. Its address and account count as asking while it is served and from
    // now on, so that a check that takes longer than kLately does not make them light again.
    void finished(std::string_view address, std::string_view account, Clock::time_point now = Clock::now()) {
        forget_before(now);
        addresses_.finish(address, now);
        accounts_.finish(account, now);
    }

    // Takes back the newest job of `address` that `match` accepts, if it is still queued.
    template <class Match>
    [[nodiscard]] std::optional<Job> take_back(std::string_view address, Match&& match) {
        for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
            if (entry->address != address || !match(entry->job)) continue;
            Job taken = std::move(entry->job);
            entries_.erase(std::prev(entry.base()));
            return taken;
        }
        return std::nullopt;
    }

    [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
    [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
    // Whether a job queued light waits, which pop gives before any other.
    [[nodiscard]] bool holds_light() const {
        return std::ranges::any_of(entries_, [](const Entry& entry) { return entry.light; });
    }
    // Takes every job out, in no particular order.
    [[nodiscard]] std::vector<Job> clear() {
        std::vector<Job> all;
        for (Entry& entry : entries_) all.push_back(std::move(entry.job));
        entries_.clear();
        addresses_.clear();
        accounts_.clear();
        return all;
    }

  private:
    friend class CostlyQueue<Job>;
    enum class Kind : std::uint8_t { Address, Account };
    struct Entry {
        std::string address;
        std::string account;
        std::uint64_t arrival = 0;
        bool light = false;
        Job job;
    };
    // Of each address or account that asked or was served within kLately, or has a job being
    // served: the turn it was last served in (0: not lately). Keys are forgotten oldest first, so
    // that a call costs what it forgets, however many asked within kLately.
    class Recent {
      public:
        [[nodiscard]] bool contains(std::string_view key) const {
            return seen_.contains(key) || serving_.contains(key);
        }
        [[nodiscard]] std::uint64_t served_turn(std::string_view key) const {
            const auto seen = seen_.find(key);
            const auto serving = serving_.find(key);
            return std::max(seen == seen_.end() ? 0 : seen->second.served_turn,
                            serving == serving_.end() ? 0 : serving->second.turn);
        }
        // A job of `key` taken in `turn`.
        void start(std::string_view key, Clock::time_point now, std::uint64_t turn) {
            note(key, now, turn);
            auto found = serving_.find(key);
            if (found == serving_.end()) found = serving_.emplace(std::string(key), Serving{}).first;
            ++found->second.jobs;
            found->second.turn = turn;
        }
        void finish(std::string_view key, Clock::time_point now) {
            const auto found = serving_.find(key);
            if (found == serving_.end()) return;  // cleared meanwhile
            const std::uint64_t turn = found->second.turn;
            if (--found->second.jobs == 0) serving_.erase(found);
            note(key, now, turn);
        }
        // Records an ask of `key` at `now`, or with `served` a turn it was served in.
        void note(std::string_view key, Clock::time_point now, std::uint64_t served = 0) {
            auto found = seen_.find(key);
            if (found == seen_.end())
                found = seen_.emplace(std::string(key), Seen{}).first;
            else
                order_.erase({found->second.last, found->first});
            found->second.last = now;
            if (served != 0) found->second.served_turn = served;
            order_.emplace(now, found->first);
        }
        void forget_before(Clock::time_point now) {
            while (!order_.empty() && order_.begin()->first + kLately <= now) {
                seen_.erase(seen_.find(order_.begin()->second));
                order_.erase(order_.begin());
            }
        }
        void clear() {
            order_.clear();
            seen_.clear();
            serving_.clear();
        }

      private:
        struct Seen {
            Clock::time_point last{};
            std::uint64_t served_turn = 0;
        };
        struct Serving {
            std::size_t jobs = 0;
            std::uint64_t turn = 0;  // of the job taken last
        };
        std::map<std::string, Seen, std::less<>> seen_;
        std::set<std::pair<Clock::time_point, std::string_view>> order_;  // the same, oldest first
        std::map<std::string, Serving, std::less<>> serving_;
    };

    // The next job, an account counting as served in the turn `also` (a queue whose turns are this
    // one's) last served it, if later.
    [[nodiscard]] std::optional<Job> pop_weighing(Clock::time_point now, const AccountFairQueue* also) {
        forget_before(now);
        if (entries_.empty()) return std::nullopt;
        auto next = entries_.begin();
        for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
            if (rank(*entry, also) < rank(*next, also)) next = entry;
        }
        ++turns_;
        addresses_.start(next->address, now, turns_);
        accounts_.start(next->account, now, turns_);
        Job job = std::move(next->job);
        entries_.erase(next);
        return job;
    }

    static const std::string& key_of(const Entry& entry, Kind kind) {
        return kind == Kind::Address ? entry.address : entry.account;
    }
    [[nodiscard]] std::tuple<bool, std::uint64_t, std::uint64_t, std::uint64_t> rank(
        const Entry& entry, const AccountFairQueue* also = nullptr) const {
        const std::uint64_t address = addresses_.served_turn(entry.address);
        const std::uint64_t account =
            std::max(accounts_.served_turn(entry.account), also ? also->accounts_.served_turn(entry.account) : 0);
        return {!entry.light, std::max(address, account), std::min(address, account), entry.arrival};
    }
    void forget_before(Clock::time_point now) {
        addresses_.forget_before(now);
        accounts_.forget_before(now);
    }
    [[nodiscard]] bool queues(Kind kind, std::string_view key) const {
        return std::ranges::any_of(entries_, [&](const Entry& entry) { return key_of(entry, kind) == key; });
    }

    // The newest job a full queue gives up for a newcomer, if any: of those whose holder queues most
    // (jobs queued as light not counted), ties going to the newest job. A job stands for its address
    // and its account alike, so it weighs what the heavier of the two queues, and so does the
    // newcomer: a login for an account with dozens queued takes no place from an address queuing two,
    // however few its own address queues.
    [[nodiscard]] std::optional<typename std::vector<Entry>::iterator> displaced_for(std::string_view address,
                                                                                     std::string_view account,
                                                                                     bool light) {
        std::map<std::string_view, std::size_t> by_address;
        std::map<std::string_view, std::size_t> by_account;
        for (const Entry& entry : entries_) {
            if (entry.light) continue;
            ++by_address[entry.address];
            ++by_account[entry.account];
        }
        const std::size_t own = std::max(by_address[address], by_account[account]);
        std::optional<typename std::vector<Entry>::iterator> victim;
        std::size_t most = 0;
        for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
            if (entry->light) continue;
            const std::size_t holds = std::max(by_address[entry->address], by_account[entry->account]);
            if (holds <= most || (!light && holds <= own + 1)) continue;
            most = holds;
            victim = std::prev(entry.base());
        }
        return victim;
    }

    std::size_t bound_;
    std::uint64_t arrivals_ = 0;
    std::uint64_t turns_ = 0;
    std::vector<Entry> entries_;  // in arrival order
    Recent addresses_;
    Recent accounts_;
};

// The costly requests in two lanes, each an AccountFairQueue with places of its own: logins whose
// sender proved itself for the account they name (a device or an address that logged in to it
// lately) and the rest. No number of unproven logins takes a proven one's place or makes its sender
// or account look busy, as each lane keeps its own record of who asked lately. A light proven job
// goes first; otherwise, while both lanes wait, they take turns, so that the proven logins of one
// account (whose holder may send its device cookie from any number of addresses) hold the others
// up by one job a turn at most.
template <class Job>
class CostlyQueue {
  public:
    using Clock = typename AccountFairQueue<Job>::Clock;

    explicit CostlyQueue(std::size_t bound = AccountFairQueue<Job>::kMostQueued) : proven_(bound), unknown_(bound) {}

    // Queues `job` in its lane; the job of that lane that gives its place up, if it was full.
    [[nodiscard]] std::optional<Job> push(std::string_view address, std::string_view account, bool proven, Job job,
                                          Clock::time_point now = Clock::now()) {
        return lane(proven).push(address, account, std::move(job), now);
    }
    // The lanes count turns together; an account the proven lane served lately waits in the other
    // for those served less lately, as its logins there are that one account's demand too (the
    // other way round, unproven logins would make a proven sender's account look served).
    [[nodiscard]] std::optional<Job> pop(Clock::time_point now = Clock::now()) {
        const bool take_proven = !proven_.empty() && (unknown_.empty() || !proven_last_ || proven_.holds_light());
        proven_last_ = take_proven;
        proven_.forget_before(now);
        unknown_.forget_before(now);
        AccountFairQueue<Job>& taken = lane(take_proven);
        taken.turns_ = std::max(proven_.turns_, unknown_.turns_);
        return taken.pop_weighing(now, take_proven ? nullptr : &proven_);
    }
    // A job pop gave is done (see AccountFairQueue::finished).
    void finished(std::string_view address, std::string_view account, bool proven,
                  Clock::time_point now = Clock::now()) {
        lane(proven).finished(address, account, now);
    }
    template <class Match>
    [[nodiscard]] std::optional<Job> take_back(std::string_view address, Match&& match) {
        if (auto job = proven_.take_back(address, match)) return job;
        return unknown_.take_back(address, match);
    }
    [[nodiscard]] bool empty() const noexcept { return proven_.empty() && unknown_.empty(); }
    [[nodiscard]] std::size_t size() const noexcept { return proven_.size() + unknown_.size(); }
    [[nodiscard]] std::vector<Job> clear() {
        std::vector<Job> all = proven_.clear();
        for (Job& job : unknown_.clear()) all.push_back(std::move(job));
        return all;
    }

  private:
    AccountFairQueue<Job>& lane(bool proven) { return proven ? proven_ : unknown_; }

    AccountFairQueue<Job> proven_;
    AccountFairQueue<Job> unknown_;
    bool proven_last_ = false;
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
