// The TCP connections of an endpoint upstream, each carried by one CONNECT stream: the
// record per connection with its unread buffer, the index from stream to connection,
// and what every upstream does the same with them (reading on and off, giving the
// client side the endpoint's bytes and keeping what it does not take, reading that
// out later). The upstream keeps what its protocol does differently: when credit goes
// back, how a stream ends and in which order a close is reported. Event-loop thread only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "keelway/common/data_buffer.h"
#include "keelway/common/logger.h"
#include "keelway/net/vpn_client.h"
#include "keelway/vpn/server_upstream.h"

namespace hc {

// What every connection record has; an upstream's record adds its own members, and its
// own flags above READ_ENABLED.
template <class StreamId>
struct ConnectStream {
    static constexpr uint32_t READ_ENABLED = 1u << 0;

    StreamId stream_id = 0;
    uint32_t flags = 0;
    std::unique_ptr<DataBuffer> unread;
    // The endpoint refused the CONNECT: reported when the stream closes.
    std::optional<ServerError> pending_error;

    bool read_enabled() const { return (flags & READ_ENABLED) != 0; }
    bool has_unread() const { return unread != nullptr && unread->size() > 0; }
};

enum class DeliveryOutcome {
    DONE,           // taken by the client side, the rest (if any) kept in the unread buffer
    GONE,           // the connection was closed meanwhile (or was not there)
    REFUSED,        // the client side failed the read: the connection is to be closed
    BUFFER_FAILED,  // the rest could not be kept: a gap in the byte stream
};
struct Delivery {
    DeliveryOutcome outcome = DeliveryOutcome::DONE;
    size_t taken = 0;  // bytes the client side took
};
struct ReadOut {
    int result = 0;        // negative on failure
    bool refused = false;  // the client side failed the read
};

template <class Record>
class ConnectStreamTable {
public:
    using StreamId = decltype(Record::stream_id);

    ConnectStreamTable(const ServerUpstream& owner, const Logger& log) : owner_(owner), log_(log) {}

    // A relayed chunk looks its connection up several times on its way (the upstream, the
    // delivery, the flow-control answer): the last record found is kept until it is erased
    // (the table's nodes do not move).
    Record* find(uint64_t id) {
        if (last_ != nullptr && last_id_ == id) {
            return last_;
        }
        auto it = records_.find(id);
        if (it == records_.end()) {
            return nullptr;
        }
        last_id_ = id;
        last_ = &it->second;
        return last_;
    }
    const Record* find(uint64_t id) const {
        if (last_ != nullptr && last_id_ == id) {
            return last_;
        }
        auto it = records_.find(id);
        return it != records_.end() ? &it->second : nullptr;
    }
    Record& at(uint64_t id) { return records_.at(id); }
    std::optional<uint64_t> connection_of(StreamId stream) const {
        if (last_stream_known_ && last_stream_ == stream) {
            return last_stream_id_;
        }
        auto it = by_stream_.find(stream);
        if (it == by_stream_.end()) {
            return std::nullopt;
        }
        last_stream_known_ = true;
        last_stream_ = stream;
        last_stream_id_ = it->second;
        return it->second;
    }
    size_t size() const { return records_.size(); }
    size_t stream_count() const { return by_stream_.size(); }
    bool empty() const { return records_.empty(); }
    auto begin() { return records_.begin(); }
    auto end() { return records_.end(); }

    // The ids at this moment, for passes whose events may close connections.
    std::vector<uint64_t> ids() const {
        std::vector<uint64_t> ids;
        ids.reserve(records_.size());
        for (const auto& [id, record] : records_) {
            ids.push_back(id);
        }
        return ids;
    }

    Record& add(uint64_t id, StreamId stream) {
        Record record;
        record.stream_id = stream;
        Record& added = records_.insert_or_assign(id, std::move(record)).first->second;
        by_stream_[stream] = id;
        forget_stream(stream);
        return added;
    }
    // False when there was no such connection.
    bool erase(uint64_t id) {
        auto it = records_.find(id);
        if (it == records_.end()) {
            return false;
        }
        if (it->second.has_unread()) {
            HC_LOG(log_, LOG_LEVEL_DEBUG, "[{}] [R:{}] Remaining unread={}", owner_.id(), id,
                   it->second.unread->size());
        }
        forget_stream(it->second.stream_id);
        by_stream_.erase(it->second.stream_id);
        if (last_ == &it->second) {
            last_ = nullptr;
        }
        records_.erase(it);
        return true;
    }
    void clear() {
        last_ = nullptr;
        last_stream_known_ = false;
        records_.clear();
        by_stream_.clear();
    }

    uint64_t unread_size(uint64_t id) const {
        const Record* record = find(id);
        return record != nullptr && record->unread != nullptr ? record->unread->size() : 0;
    }
    // True when any connection the endpoint has closed still holds bytes for the client side.
    bool has_unread_with(uint32_t closed_flag) const {
        return std::any_of(records_.begin(), records_.end(), [closed_flag](const auto& entry) {
            return (entry.second.flags & closed_flag) != 0 && entry.second.has_unread();
        });
    }

    struct ReadingChange {
        Record* record = nullptr;  // null: no such connection
        bool changed = false;
    };
    ReadingChange set_read_enabled(uint64_t id, bool on) {
        Record* record = find(id);
        if (record == nullptr || record->read_enabled() == on) {
            return {record, false};
        }
        HC_LOG(log_, LOG_LEVEL_TRACE, "[{}] [R:{}] Read {}", owner_.id(), id, on ? "on" : "off");
        record->flags = on ? (record->flags | Record::READ_ENABLED) : (record->flags & ~Record::READ_ENABLED);
        return {record, true};
    }

    // The endpoint's bytes go to the client side while it reads and nothing waits before
    // them; what it does not take waits in the unread buffer.
    Delivery deliver(uint64_t id, const uint8_t* data, size_t length) { return deliver(id, data, length, nullptr); }
    // The same for bytes the caller owns: when the client side takes none of them, the
    // unread buffer may keep the vector itself instead of a copy (its contents are then gone).
    Delivery deliver(uint64_t id, std::vector<uint8_t>& bytes) {
        return deliver(id, bytes.data(), bytes.size(), &bytes);
    }

    // Gives the client side the unread bytes while it reads and takes them; drained(record,
    // n) follows each piece it took.
    template <class Drained>
    ReadOut read_out(uint64_t id, Drained drained) {
        for (;;) {
            Record* record = find(id);
            if (record == nullptr || !record->read_enabled() || !record->has_unread()) {
                return {};
            }
            auto [error, chunk] = record->unread->peek();
            if (error.has_value()) {
                HC_LOG(log_, LOG_LEVEL_ERROR, "[{}] [R:{}] Failed to read buffered data: {}", owner_.id(), id, *error);
                return {-1, false};
            }
            ServerReadEvent read{id, chunk.data(), chunk.size(), 0};
            raise(SERVER_EVENT_READ, &read);
            if (read.result < 0) {
                return {read.result, true};
            }
            if (read.result == 0) {
                // A handler that takes nothing waits for room; the next flow-control
                // update resumes the read-out.
                return {};
            }
            record = find(id);
            if (record == nullptr || record->unread == nullptr) {
                return {};
            }
            size_t n = std::min(size_t(read.result), chunk.size());
            record->unread->drain(n);
            drained(*record, n);
        }
    }

private:
    Delivery deliver(uint64_t id, const uint8_t* data, size_t length, std::vector<uint8_t>* owned) {
        Record* record = find(id);
        if (record == nullptr) {
            return {DeliveryOutcome::GONE, 0};
        }
        size_t taken = 0;
        if (record->read_enabled() && !record->has_unread()) {
            ServerReadEvent read{id, data, length, 0};
            raise(SERVER_EVENT_READ, &read);
            if (read.result < 0) {
                return {DeliveryOutcome::REFUSED, 0};
            }
            taken = std::min(size_t(read.result), length);
            record = find(id);
            if (record == nullptr) {
                return {DeliveryOutcome::GONE, taken};
            }
        }
        if (taken < length && !keep_unread(id, *record, data + taken, length - taken, taken == 0 ? owned : nullptr)) {
            return {DeliveryOutcome::BUFFER_FAILED, taken};
        }
        return {DeliveryOutcome::DONE, taken};
    }

    void raise(ServerEvent what, void* data) const {
        const ServerHandler& handler = owner_.handler();
        if (handler.func != nullptr) {
            handler.func(handler.arg, what, data);
        }
    }

    // `owned`, when given, holds exactly these bytes: a vector at least half full is kept as
    // it is; a sparser one is copied, so that the buffer never holds much more memory than bytes.
    bool keep_unread(uint64_t id, Record& record, const uint8_t* data, size_t length, std::vector<uint8_t>* owned) {
        if (record.unread == nullptr) {
            record.unread = owner_.vpn()->make_buffer(id);
            if (auto error = record.unread->init()) {
                HC_LOG(log_, LOG_LEVEL_ERROR, "[{}] [R:{}] Failed to initialize data buffer: {}", owner_.id(), id,
                       *error);
                record.unread.reset();
                return false;
            }
        }
        const bool move = owned != nullptr && owned->size() >= owned->capacity() / 2;
        if (auto error = move ? record.unread->push(std::move(*owned))
                              : record.unread->push(std::span<const uint8_t>(data, length))) {
            HC_LOG(log_, LOG_LEVEL_ERROR, "[{}] [R:{}] Failed to put data (size={}) in buffer: {}", owner_.id(), id,
                   length, *error);
            return false;
        }
        return true;
    }

    void forget_stream(StreamId stream) {
        if (last_stream_known_ && last_stream_ == stream) {
            last_stream_known_ = false;
        }
    }

    const ServerUpstream& owner_;
    const Logger& log_;
    std::unordered_map<uint64_t, Record> records_;
    std::unordered_map<StreamId, uint64_t> by_stream_;
    // The last lookups' answers (see find and connection_of).
    Record* last_ = nullptr;
    uint64_t last_id_ = 0;
    mutable bool last_stream_known_ = false;
    mutable StreamId last_stream_{};
    mutable uint64_t last_stream_id_ = 0;
};

}  // namespace hc
