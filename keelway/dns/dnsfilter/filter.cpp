/*
 * Builds the lookup tables of one filter list and rebuilds them when its file changes. The list is
 * read twice through the same walker: the first pass counts rules to size the tables, the second
 * places each rule by its kind and charges its cost to a memory budget. Rules are remembered by
 * the position of their line, and the open descriptor stays with the tables. When the budget is
 * reached, the load stops and keeps the part placed so far. Loading and updating replace the
 * tables and need exclusive use of the filter, which the engine's exclusive lock gives an update.
 */
#include "keelway/dns/dnsfilter/filter.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "keelway/common/common_utils.h"
#include "keelway/common/file.h"
#include "keelway/common/text_utils.h"
#include "keelway/common/time_utils.h"
#include "keelway/dns/dnsfilter/regex_literals.h"
#include "keelway/dns/dnsfilter/rule_parser.h"

namespace hc::dns::dnsfilter {

namespace {

const Logger& filter_log() {
    static const Logger kLog{"Filter"};
    return kLog;
}

// Every line of the filter names the operation, the list, and the operation again.
#define FILTER_LOG(level_, op_, log_name_, format_, ...)                                                 \
    do {                                                                                                 \
        if (filter_log().is_enabled(level_)) {                                                           \
            filter_log().log(level_, "{}: [{}] {}(): " format_, std::string_view{op_}, (log_name_),      \
                             std::string_view{op_} __VA_OPT__(, ) __VA_ARGS__); /* NOLINT(bugprone-*) */ \
        }                                                                                                \
    } while (0)

// Highest line offset that the 32-bit positions in the tables can hold; a line starting past it
// ends the load.
constexpr uint64_t kMaxPosition = UINT32_MAX;

// The line walkers report 32-bit offsets; this recovers the full offset, which only
// grows, so that a line starting past 4 GiB - 1 is recognised rather than wrapped.
class LineOffsets {
public:
    // Takes the high half from the lowest offset the line can have and the low half from the
    // walker. With the next line due at 4294967290 or later, a reported 4 gives 4, which is too
    // small, so adding 2^32 makes it 4294967300. Lines must come in file order, one call each.
    uint64_t place(uint32_t offset, size_t line_length) {
        uint64_t candidate = (next_min_ & ~uint64_t(UINT32_MAX)) | offset;
        if (candidate < next_min_) {
            candidate += uint64_t(1) << 32;
        }
        next_min_ = candidate + line_length + 1;
        return candidate;
    }

private:
    uint64_t next_min_ = 0;
};

// Size hints for the tables, not exact figures: a shortcut rule without a long enough text ends up
// among the leftovers, and repeated domains are counted each time.
struct Counts {
    size_t domains = 0;
    size_t shortcut_rules = 0;
    size_t leftovers = 0;
    size_t badfilters = 0;
};

bool count_line(uint32_t /*offset*/, std::string_view line, void* arg) {
    auto& counts = *static_cast<Counts*>(arg);
    // No logger here: the placing pass parses the line again and reports it then, so a bad line is
    // not logged twice.
    std::optional<ParsedRule> rule = parse_rule(line, nullptr);
    if (!rule.has_value()) {
        return true;
    }
    const PatternContent* content = pattern_content(rule->rule);
    if (content != nullptr && (content->props & RP_BADFILTER)) {
        ++counts.badfilters;
        return true;
    }
    switch (rule->match_kind) {
        case MK_EXACT:
        case MK_SUBDOMAINS:
            counts.domains += rule->match_texts.size();
            break;
        case MK_SHORTCUTS:
        case MK_SHORTCUTS_AND_REGEX:
            ++counts.shortcut_rules;
            break;
        case MK_REGEX:
            ++counts.leftovers;
            break;
        default:
            break;
    }
    return true;
}

// The texts a leftover is filed under: the longest of its pieces, each of which
// the scan requires anyway, or the texts its expression needs, whichever has the
// longer shortest text.
std::vector<std::string> best_literals(const std::vector<std::string>& pieces,
                                       const std::optional<std::vector<std::string>>& needed) {
    auto shortest = [](const std::vector<std::string>& texts) {
        size_t out = SIZE_MAX;
        for (const std::string& t : texts) {
            out = std::min(out, t.size());
        }
        return out;
    };
    std::vector<std::string> out;
    for (const std::string& piece : pieces) {
        if (out.empty() || piece.size() > out.front().size()) {
            out.assign(1, piece);
        }
    }
    // The shortest needed text is what counts, and a tie keeps the piece. Against the piece
    // "track" of 5 letters, "banner" and "popup" lose with 5, while "banner" and "tracker" win
    // with 6.
    if (needed.has_value() && (out.empty() || shortest(*needed) > out.front().size())) {
        out = *needed;
    }
    return out;
}

// The placing pass over one list.
class Loader {
public:
    Loader(FilterTables& tables, uint64_t budget, bool limited) : t_(tables), budget_(budget), limited_(limited) {}

    static bool on_line(uint32_t offset, std::string_view line, void* arg) {
        auto& self = *static_cast<Loader*>(arg);
        uint64_t position = self.offsets_.place(offset, line.size());
        if (position > kMaxPosition) {
            // Positions are 32-bit: a wrapped one would later confirm another line.
            FILTER_LOG(LOG_LEVEL_WARN, "load", self.t_.log_name,
                       "Filter {} is longer than 4 GiB: rules from offset {} on are not loaded", self.t_.log_name,
                       position);
            // Treated like an exhausted budget: the engine leaves such a list out at creation,
            // while an update keeps the rules placed so far.
            self.status_ = LS_MEM_LIMIT_REACHED;
            return false;
        }
        return self.load_line(uint32_t(position), line);
    }

    LoadStatus status() const { return status_; }
    uint64_t used() const { return used_; }

private:
    // Adds a cost; false when the budget is reached and the load stops.
    bool charge(uint64_t bytes) {
        // Adds before comparing, so the reported use includes the cost that crossed the limit.
        // Reaching the budget exactly also stops: 96 used plus 4 against 100 ends the load.
        used_ += bytes;
        if (limited_ && used_ >= budget_) {
            status_ = LS_MEM_LIMIT_REACHED;
            return false;
        }
        return true;
    }

    // False only when the budget is reached. A line that does not parse or cannot be stored is
    // skipped and the load goes on.
    bool load_line(uint32_t position, std::string_view line) {
        std::optional<ParsedRule> parsed = parse_rule(line, &filter_log());
        if (!parsed.has_value()) {
            if (!line.empty() && line.front() != '!' && line.front() != '#') {
                FILTER_LOG(LOG_LEVEL_DEBUG, "load_line", t_.log_name, "Failed to parse rule: {}", line);
            }
            return true;
        }
        ParsedRule& rule = *parsed;
        const PatternContent* content = pattern_content(rule.rule);
        if (content != nullptr && (content->props & RP_BADFILTER)) {
            return place_badfilter(rule, position);
        }
        switch (rule.match_kind) {
            case MK_EXACT:
            case MK_SUBDOMAINS:
                FILTER_LOG(LOG_LEVEL_TRACE, "load_line", t_.log_name, "Placing a rule in domains table: {}",
                           rule.rule.text);
                for (const std::string& text : rule.match_texts) {
                    if (!charge(put_hash_into_tables(djb2_hash(text), position))) {
                        return false;
                    }
                }
                return true;
            case MK_SHORTCUTS:
            case MK_SHORTCUTS_AND_REGEX:
                return place_shortcut(rule, position);
            case MK_REGEX:
                return place_leftover(rule, position);
            case MK_CIDR:
                return place_cidr(rule, position);
        }
        return true;
    }

    bool place_badfilter(const ParsedRule& rule, uint32_t position) {
        if (!charge(kBadfilterCost)) {
            return false;
        }
        uint32_t bucket = 0;
        if (t_.badfilters.insert(djb2_hash(badfilter_target_text(rule.rule)), bucket) ==
            HashTable<uint32_t>::INSERT_FAILED) {
            FILTER_LOG(LOG_LEVEL_WARN, "load_line", t_.log_name, "Failed to put rule in badfilter table: {}",
                       rule.rule.text);
            return true;
        }
        // The later of two lines that cancel the same rule wins.
        t_.badfilters.value_at(bucket) = position;
        FILTER_LOG(LOG_LEVEL_TRACE, "load_line", t_.log_name, "Rule placed in badfilter table: {}", rule.rule.text);
        return true;
    }

    bool place_shortcut(ParsedRule& rule, uint32_t position) {
        // Only a text of at least kShortcutLength characters can give a key, and the first such
        // one is used. A rule with none goes to the leftovers, which take short pieces as well.
        auto it = std::find_if(rule.match_texts.begin(), rule.match_texts.end(),
                               [](const std::string& t) { return t.size() >= kShortcutLength; });
        if (it == rule.match_texts.end()) {
            return place_leftover(rule, position);
        }
        uint32_t key = djb2_hash(std::string_view{*it}.substr(0, kShortcutLength));
        uint32_t bucket = t_.shortcuts.find(key);
        if (bucket == HashTable<PositionList*>::kNone) {
            if (t_.shortcuts.insert(key, bucket) == HashTable<PositionList*>::INSERT_FAILED) {
                FILTER_LOG(LOG_LEVEL_WARN, "load_line", t_.log_name, "Failed to put rule in shortcuts table: {}",
                           rule.rule.text);
                return true;
            }
            PositionList* list = PositionList::create(1);
            if (list == nullptr) {
                // An entry left without a list would be found by the next rule with this key,
                // which would then append to nothing.
                t_.shortcuts.erase(bucket);
                FILTER_LOG(LOG_LEVEL_ERROR, "load_line", t_.log_name, "Failed to allocate memory for shortcuts table");
                return true;
            }
            t_.shortcuts.value_at(bucket) = list;
            if (!charge(kShortcutListCost)) {
                return false;
            }
        }
        FILTER_LOG(LOG_LEVEL_TRACE, "load_line", t_.log_name, "Placing a rule in shortcuts table: {} ({})",
                   rule.rule.text, key);
        if (!PositionList::append(t_.shortcuts.value_at(bucket), position)) {
            FILTER_LOG(LOG_LEVEL_WARN, "load_line", t_.log_name, "Failed to put rule in shortcuts table: {}",
                       rule.rule.text);
            return true;
        }
        return charge(kShortcutEntryCost);
    }

    bool place_leftover(ParsedRule& rule, uint32_t position) {
        if (!charge(kLeftoverCost)) {
            return false;
        }
        Leftover leftover;
        leftover.position = position;
        // Pieces are lowered, but the expression below is compiled caseless with its text
        // unchanged: lowering it would turn \S into \s, which means the opposite.
        for (const std::string& text : rule.match_texts) {
            leftover.pieces.push_back(utils::ascii_lowercase(text));
        }
        std::optional<std::vector<std::string>> needed;
        if (rule.match_kind != MK_SHORTCUTS) {
            // An expression that does not compile is kept: it matches nothing.
            std::string expression = rule_regex_text(rule.rule);
            leftover.regex.emplace(expression, PCRE2_CASELESS, kRuleRegexLimits);
            needed = required_literals(expression, LeftoverIndex::kMinLiteral, LeftoverIndex::kMaxLiterals);
        }
        for (const std::string& piece : leftover.pieces) {
            if (!charge(piece.size() + kLeftoverPieceCost)) {
                return false;
            }
        }
        if (leftover.regex.has_value() && !charge(kLeftoverRegexCost)) {
            return false;
        }
        // The index refers to the leftover by the place it is about to take in the vector, so this
        // must run before the push; the pieces are also read before the move takes them away. With
        // the charges all made by then, index and vector stay in step.
        t_.leftover_index.add(uint32_t(t_.leftovers.size()), best_literals(leftover.pieces, needed));
        t_.leftovers.push_back(std::move(leftover));
        FILTER_LOG(LOG_LEVEL_TRACE, "load_line", t_.log_name, "Rule placed in leftovers table: {}", rule.rule.text);
        return true;
    }

    bool place_cidr(ParsedRule& rule, uint32_t position) {
        if (!charge(rule.cidr->address().size() + kCidrCost)) {
            return false;
        }
        t_.cidrs.emplace(std::move(*rule.cidr), position);  // an equal range keeps the first line
        FILTER_LOG(LOG_LEVEL_TRACE, "load_line", t_.log_name, "Rule placed in CIDRs table: {}", rule.rule.text);
        return true;
    }

    // Returns the cost of storing one domain hash. A hash seen once keeps its position in
    // unique_domains; a second position moves it to a list. For positions 10, 50 and 90 under one
    // key, 10 is stored alone, 50 turns it into the list 10, 50, and 90 is appended.
    uint64_t put_hash_into_tables(uint32_t key, uint32_t position) {
        // The lists must be checked first: a moved key is gone from unique_domains, so an insert
        // there would take it for new.
        uint32_t bucket = t_.non_unique_domains.find(key);
        if (bucket != HashTable<PositionList*>::kNone) {
            if (!PositionList::append(t_.non_unique_domains.value_at(bucket), position)) {
                return out_of_memory();
            }
            return kNonUniqueDomainCost;
        }
        switch (t_.unique_domains.insert(key, bucket)) {
            case HashTable<uint32_t>::INSERT_FAILED:
                return out_of_memory();
            case HashTable<uint32_t>::INSERT_NEW:
                t_.unique_domains.value_at(bucket) = position;
                return kNewDomainCost;
            case HashTable<uint32_t>::INSERT_PRESENT:
                break;
        }
        uint32_t first = t_.unique_domains.value_at(bucket);
        t_.unique_domains.erase(bucket);
        PositionList* list = PositionList::create(2);
        uint32_t moved = 0;
        if (list == nullptr || t_.non_unique_domains.insert(key, moved) == HashTable<PositionList*>::INSERT_FAILED) {
            PositionList::destroy(list);
            return out_of_memory();
        }
        PositionList::append(list, first);
        PositionList::append(list, position);
        t_.non_unique_domains.value_at(moved) = list;
        return kMovedDomainCost;
    }

    // A cost of 0 means the entry was left out: nothing is charged for it.
    uint64_t out_of_memory() {
        FILTER_LOG(LOG_LEVEL_ERROR, "put_hash_into_tables", t_.log_name, "Out of memory");
        return 0;
    }

    FilterTables& t_;
    uint64_t budget_;
    bool limited_;
    uint64_t used_ = 0;
    LoadStatus status_ = LS_OK;
    LineOffsets offsets_;
};

// Both passes go through here, so they split the list into lines the same way; non-zero means the
// reading failed. For a list in memory the descriptor is not used.
int walk_lines(int fd, const std::string& text, bool in_memory, utils::LineAction action, void* arg) {
    return in_memory ? utils::for_each_line(text, action, arg) : utils::for_each_line(fd, action, arg);
}

}  // namespace

// Stops at 0: taking 130 from 100 gives 0 rather than a huge wrapped number. A failed exchange
// loads the counter's new value into current, so the result is worked out again from it.
void saturating_subtract(std::atomic<uint64_t>& counter, uint64_t amount) {
    uint64_t current = counter.load();
    while (!counter.compare_exchange_weak(current, current > amount ? current - amount : 0)) {
    }
}

Filter::Filter() : tables(std::make_unique<FilterTables>()) {}

// A path shows only its last part: id 3 with "/lists/ads.txt" gives "3::ads.txt". A list in memory
// never shows its data, which is the rule text itself.
std::string Filter::make_log_name(int32_t id, std::string_view data, bool in_memory) {
    if (in_memory) {
        return fmt::format("{}::::in_memory", id);
    }
    size_t slash = data.rfind('/');
    return fmt::format("{}::{}", id, slash == std::string_view::npos ? data : data.substr(slash + 1));
}

LoadResult Filter::load(const DnsFilter::FilterParams& params, uint64_t budget, bool limited) {
    return load_list(params.id, params.data, params.in_memory, false, budget, limited);
}

// With is_self the filter reloads from its own fields, so they are not assigned again. On an error
// the tables are left empty and mtime unchanged.
LoadResult Filter::load_list(int32_t list_id, const std::string& list_data, bool list_in_memory, bool is_self,
                             uint64_t budget, bool limited) {
    tables = std::make_unique<FilterTables>();
    FilterTables& t = *tables;
    t.log_name = make_log_name(list_id, list_data, list_in_memory);

    int fd = -1;
    // The time of the file this load reads, taken from its descriptor: a list replaced
    // while it is read keeps the time of what was read, so the next check reloads it.
    int64_t read_mtime = 0;
    if (!list_in_memory) {
        fd = file::open(list_data, file::RDONLY);
        if (!file::is_valid(fd)) {
            FILTER_LOG(LOG_LEVEL_ERROR, "load", t.log_name, "Filter::load failed to read file: {} ({})", list_data,
                       last_error().second);
            return {LS_ERROR, 0};
        }
        read_mtime = file::get_modification_time(fd);
    }
    auto read_failed = [&]() -> LoadResult {
        // A list that could not be read to its end is no list: nothing of it stays.
        std::string reason = last_error().second;
        file::close(fd);
        std::string log_name = std::move(t.log_name);
        // This ends the life of what t refers to, so from here on only tables may be used.
        tables = std::make_unique<FilterTables>();
        tables->log_name = std::move(log_name);
        FILTER_LOG(LOG_LEVEL_ERROR, "load", tables->log_name, "Filter::load failed to read file: {} ({})", list_data,
                   reason);
        return {LS_ERROR, 0};
    };

    Counts counts;
    if (walk_lines(fd, list_data, list_in_memory, &count_line, &counts) != 0) {
        return read_failed();
    }
    t.unique_domains.rebuild(uint32_t(std::min<size_t>(counts.domains, UINT32_MAX)));
    t.shortcuts.rebuild(uint32_t(std::min<size_t>(counts.shortcut_rules, UINT32_MAX)));
    t.badfilters.rebuild(uint32_t(std::min<size_t>(counts.badfilters, UINT32_MAX)));
    t.leftovers.reserve(counts.leftovers);

    // Counting left the descriptor at the end of the file; without going back, the second pass
    // would find no lines.
    if (!list_in_memory && file::seek(fd, 0) < 0) {
        return read_failed();
    }
    Loader loader(t, budget, limited);
    if (walk_lines(fd, list_data, list_in_memory, &Loader::on_line, &loader) != 0) {
        return read_failed();
    }
    t.fd = std::exchange(fd, -1);

    if (!is_self) {
        id = list_id;
        data = list_data;
        in_memory = list_in_memory;
    }
    mtime = read_mtime;
    t.memory_usage = loader.used();
    FILTER_LOG(LOG_LEVEL_TRACE, "load", t.log_name, "Last modification time: {}",
               utils::format_gmtime(mtime, "%Y-%m-%d %H:%M:%S.%f UTC"));

    // Brings the tables to the size they really need: three lines for one domain count as 3, yet
    // end as one key in non_unique_domains. This also runs when the budget stopped the load,
    // because an update keeps such a partial list.
    t.unique_domains.rebuild(t.unique_domains.size());
    t.non_unique_domains.rebuild(t.non_unique_domains.size());
    t.shortcuts.rebuild(t.shortcuts.size());
    t.badfilters.rebuild(t.badfilters.size());
    t.leftovers.shrink_to_fit();
    t.leftover_index.finish();
    if (t.shortcuts.size() != 0) {
        // One bit for each upper half of a key: a clear bit rules the key out without a table
        // lookup, a set one does not prove it present. For an upper half of 197 the word is 197 >>
        // 6 = 3 and the bit 197 & 63 = 5.
        t.shortcut_filter.assign(kShortcutFilterWords, 0);
        t.shortcuts.for_each([&](uint32_t key, PositionList*) {
            t.shortcut_filter[(key >> 16) >> 6] |= uint64_t(1) << ((key >> 16) & 63U);
        });
    }

    FILTER_LOG(LOG_LEVEL_INFO, "load", t.log_name, "Unique domains table size: {}", t.unique_domains.size());
    FILTER_LOG(LOG_LEVEL_INFO, "load", t.log_name, "Non-unique domains table size: {}", t.non_unique_domains.size());
    FILTER_LOG(LOG_LEVEL_INFO, "load", t.log_name, "Shortcuts table size: {}", t.shortcuts.size());
    FILTER_LOG(LOG_LEVEL_INFO, "load", t.log_name, "CIDR table size: {}", t.cidrs.size());
    FILTER_LOG(LOG_LEVEL_INFO, "load", t.log_name, "Leftovers table size: {}", t.leftovers.size());
    FILTER_LOG(LOG_LEVEL_INFO, "load", t.log_name, "Badfilter table size: {}", t.badfilters.size());
    FILTER_LOG(LOG_LEVEL_INFO, "load", t.log_name, "Approximate memory usage: {}K", loader.used() / 1024 + 1);
    return {loader.status(), loader.used()};
}

void Filter::update(std::atomic<uint64_t>& remaining, bool limited) {
    std::string log_name = make_log_name(id, data, in_memory);
    FILTER_LOG(LOG_LEVEL_INFO, "update", log_name, "Updating {}...", data);
    // The old cost is given back first, so the list may use its own former share. With 100 left
    // and an old cost of 300, it loads against 400; a new cost of 350 leaves 50.
    remaining.fetch_add(tables != nullptr ? tables->memory_usage : 0);
    // Dropped before loading so that the old and the new tables do not fill memory together.
    tables = std::make_unique<FilterTables>();
    LoadResult result = load_list(id, data, in_memory, true, remaining.load(), limited);
    saturating_subtract(remaining, result.used);
    switch (result.status) {
        case LS_MEM_LIMIT_REACHED:
            FILTER_LOG(LOG_LEVEL_WARN, "update", log_name, "Filter {} updated partially (reached memory limit)", id);
            break;
        case LS_ERROR:
            FILTER_LOG(LOG_LEVEL_ERROR, "update", log_name, "Filter {} was not updated because of an error", id);
            break;
        case LS_OK:
            FILTER_LOG(LOG_LEVEL_INFO, "update", log_name, "Update {} successful", id);
            break;
    }
}

// Any difference counts, not just a later time, so a file put back with an older date is reloaded
// too. A list in memory is never outdated.
bool Filter::is_outdated() const {
    return !in_memory && file::mtime(data) != mtime;
}

}  // namespace hc::dns::dnsfilter
