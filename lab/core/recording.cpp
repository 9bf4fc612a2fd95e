/*
 * Writes a router's recording as JSON lines and reads it back, refusing what does not fit.
 * recording_head and recording_line build the lines; read_recording loads a file under a size
 * limit and hands its text to parse_recording, which gives the first line to router_of and the
 * others to request_of. Those two and their helpers throw on a bad value, and parse_recording
 * turns the exception into a Failure with the line's number. bytes and bytes_of are the matching
 * pair that carries arbitrary bytes through JSON.
 */
#include "recording.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "fd.hpp"
#include "request_log.hpp"

namespace lab {
namespace {

using json = nlohmann::ordered_json;

constexpr int kFormat = 1;
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(const std::string& bytes) {
    std::string out;
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
        const std::size_t left = bytes.size() - at;
        // The cast keeps a byte of 0x80 or more from being sign-extended over the rest of the
        // group.
        std::uint32_t group = static_cast<unsigned char>(bytes[at]) << 16;
        if (left > 1) group |= static_cast<unsigned char>(bytes[at + 1]) << 8;
        if (left > 2) group |= static_cast<unsigned char>(bytes[at + 2]);
        // With n bytes left, up to three, n + 1 characters carry data and the rest are '='. A lone
        // "A" (0x41) makes the group 0x410000, whose first two indexes are both 16, so the output
        // is "QQ==".
        for (std::size_t i = 0; i < 4; ++i) out += i <= left ? kBase64[(group >> (18 - 6 * i)) & 63] : '=';
    }
    return out;
}

std::optional<std::string> from_base64(const std::string& text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    for (std::size_t at = 0; at < text.size(); at += 4) {
        std::uint32_t group = 0;
        std::size_t padding = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const char c = text[at + i];
            // strchr would match a zero byte to the table's closing NUL, so that byte is ruled out
            // first.
            const char* found = c ? std::strchr(kBase64, c) : nullptr;
            // Padding is taken only as the last one or two characters of the whole text. After one
            // '=' a table character is refused, so "QQ=A" fails.
            if (c == '=' && at + 4 == text.size() && i >= 2) {
                ++padding;
            } else if (!found || padding) {
                return std::nullopt;
            }
            // Padding adds six zero bits, so the bytes keep their places: "QQ==" gives 0x410000,
            // of which only the top byte is put out.
            group = group << 6 | (found ? static_cast<std::uint32_t>(found - kBase64) : 0);
        }
        out += static_cast<char>(group >> 16);
        if (padding < 2) out += static_cast<char>(group >> 8 & 0xff);
        if (padding < 1) out += static_cast<char>(group & 0xff);
    }
    return out;
}

// Bytes as a JSON string when they are UTF-8, so that a recording reads
// and diffs as text; any others as {"base64": ...}, kept exactly.
json bytes(const std::string& text) {
    const json string = text;
    // dump() is called for its check alone: it throws a type_error on a string that is not valid
    // UTF-8.
    try {
        (void)string.dump();
        return string;
    } catch (const json::type_error&) {
        return {{"base64", base64(text)}};
    }
}

std::string bytes_of(const json& value, const char* what) {
    if (value.is_string()) return value.get<std::string>();
    // An object with a second key, or whose text does not decode, falls through to the throw.
    if (value.is_object() && value.size() == 1 && value.contains("base64") && value["base64"].is_string())
        if (auto decoded = from_base64(value["base64"].get<std::string>())) return *decoded;
    throw std::runtime_error(std::string(what) + " is neither a string nor {\"base64\": ...}");
}

RouterKind kind_of(const std::string& name) {
    if (const auto kind = kind_named(name)) return *kind;
    throw std::runtime_error("kind is no kind of router: " + name);
}

// at() throws when "router", "kind" or a record's "entries" is missing, while a missing "records"
// reads as none and a missing record "key" as 0.
RecordedRouter router_of(const json& head) {
    if (!head.is_object() || head.value("zvlab_recording", 0) != kFormat)
        throw std::runtime_error("it is not the head of a recording of this format (\"zvlab_recording\": 1)");
    RecordedRouter router;
    router.router = head.at("router").get<int>();
    router.kind = kind_of(head.at("kind").get<std::string>());
    // A password in the file is passed over, and a setting that is missing keeps the value
    // Settings starts with.
    for (const Setting setting : kSettings)
        if (setting != Setting::pass && head.at("settings").contains(setting_name(setting)))
            router.settings[setting] = bytes_of(head["settings"][setting_name(setting)], setting_name(setting));
    for (const json& item : head.value("records", json::array())) {
        const std::string named = item.at("kind").get<std::string>();
        const auto kind = record_kind_named(named);
        if (!kind) throw std::runtime_error("a record is of no kind the lab has: " + named);
        // Records carry no router number in the file, so each takes the head's.
        InventoryItem record{*kind, router.router, item.value("key", 0), {}};
        // A null is an entry without a value, kept apart from an empty string.
        for (const json& entry : item.at("entries"))
            record.entries.push_back(entry.is_null() ? Entry() : Entry(bytes_of(entry, "an entry")));
        const std::size_t most = record_entries(record.kind);
        // Tested apart from the maximum below, which would let through a product with no entry or
        // a null one.
        if (record.kind == RecordKind::product && (record.entries.size() != 1 || !record.entries[0]))
            throw std::runtime_error("a product record holds one text");
        if (record.entries.size() > most)
            throw std::runtime_error("a " + named + " record holds at most " + std::to_string(most) + " entries");
        router.records.push_back(std::move(record));
    }
    return router;
}

Recorded request_of(const json& line) {
    if (!line.is_object()) throw std::runtime_error("it is not an object");
    Recorded request;
    request.request = line.at("request").get<std::string>();
    if (line.contains("text")) request.text = bytes_of(line["text"], "text");
    request.secret = line.value("secret", false);
    request.missed = line.value("missed", false);
    // A missed request needs no result or answer, and any in its line are ignored: they stay 0 and
    // empty.
    if (!request.missed) {
        request.result = line.at("result").get<int>();
        request.answer = bytes_of(line.at("answer"), "answer");
    }
    return request;
}

}  // namespace

std::string request_shown(const Recorded& request) {
    // Tested before the text, so a text held beside the secret flag is not shown.
    if (request.secret) return request.request + " (a password)";
    return request.text ? request.request + " " + quoted(*request.text) : request.request;
}

std::string replay_state(const std::string& file, long answered, long missed) {
    return "replay of " + (file.empty() ? std::string("a recording not read yet") : quoted(file)) + ", " +
           std::to_string(answered) + " answered, " + std::to_string(missed) + " missed";
}

std::string recording_head(const RecordedRouter& router) {
    json settings = json::object();
    for (const Setting setting : kSettings)
        if (setting != Setting::pass) settings[setting_name(setting)] = bytes(router.settings[setting]);
    json records = json::array();
    for (const InventoryItem& item : router.records) {
        json entries = json::array();
        for (const Entry& entry : item.entries) entries.push_back(entry ? bytes(*entry) : json());
        records.push_back({{"kind", record_kind_name(item.kind)}, {"key", item.key}, {"entries", entries}});
    }
    return json{{"zvlab_recording", kFormat},
                {"router", router.router},
                {"kind", kind_name(router.kind)},
                {"settings", settings},
                {"records", records}}
               .dump() +
           "\n";
}

std::string recording_line(const Recorded& request) {
    json line = {{"request", request.request}};
    // The flag wins over the text: a request with both is written without its text.
    if (request.secret)
        line["secret"] = true;
    else if (request.text)
        line["text"] = bytes(*request.text);
    if (request.missed) {
        line["missed"] = true;
    } else {
        line["result"] = request.result;
        line["answer"] = bytes(request.answer);
    }
    // dump() escapes line breaks inside strings, so the newline added here is the line's only one
    // and parse_recording can split on it.
    return line.dump() + "\n";
}

Result<Recording> parse_recording(const std::string& text) {
    Recording recording;
    std::size_t number = 0;
    for (std::size_t at = 0; at < text.size();) {
        // A last line may lack its newline. When it has one, `at` lands on the text's size and no
        // empty line is parsed after it; a blank line anywhere else is no JSON and fails the
        // recording.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        ++number;
        try {
            const json parsed = json::parse(line);
            if (number == 1)
                recording.router = router_of(parsed);
            else
                recording.requests.push_back(request_of(parsed));
        } catch (const std::exception& wrong) {
            return Failure{"line " + std::to_string(number) + ": " + wrong.what()};
        }
    }
    if (number == 0) return Failure{"it is empty: a recording starts with its head line"};
    return recording;
}

Result<Recording> read_recording(const std::string& path) {
    // O_NONBLOCK makes opening a FIFO return at once instead of waiting for a writer, so that the
    // type check below is reached.
    const Fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat info {};
    if (!file || fstat(file.get(), &info) != 0)
        return Failure{"cannot read the recording " + path + ": " + std::strerror(errno)};
    // The type comes from the open descriptor, not the path, so it is that of the very file read
    // below.
    if (!S_ISREG(info.st_mode)) return Failure{"the recording " + path + " is not a file"};
    std::string text;
    char chunk[65536];
    for (ssize_t got; (got = read(file.get(), chunk, sizeof chunk)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Failure{"cannot read the recording " + path + ": " + std::strerror(errno)};
        // Counted while reading rather than taken from st_size, so a file that grows meanwhile is
        // held to the limit too. Exactly 64 MiB passes and one byte more fails.
        if (text.size() + static_cast<std::size_t>(got) > kRecordingLimit)
            return Failure{"the recording " + path + " is larger than " + std::to_string(kRecordingLimit >> 20) +
                           " MiB"};
        text.append(chunk, static_cast<std::size_t>(got));
    }
    auto recording = parse_recording(text);
    if (!recording) return Failure{"the recording " + path + ", " + recording.why()};
    return recording;
}

}  // namespace lab
