// The Cast channel messages on the wire: what the connection writes, byte for byte, and
// how received bodies are read, field by field, with malformed and incomplete input.
#include "KRVNDLNA/Opencast/OCDeviceManager.h"
#include "KRVNDLNA/Opencast/OCFrameReader.h"

#include "tests/KRVNDLNA/Opencast/CastTestSupport.h"

#include "cast_channel.pb.h"

#include <gtest/gtest.h>

#include <optional>

using casttest::hex;

namespace {

using extensions::api::cast_channel::CastMessage;

// Protobuf encoding written out by hand, so that the expectations do not come from the
// code under test.
std::string varint(uint64_t value)
{
    // Seven bits go out per byte, lowest first, and the high bit marks that another byte follows.
    // For 300 the first byte is 0x2c with the high bit set, 0xac, and the remaining 2 ends it as
    // 0x02.
    std::string bytes;
    // The body runs before the test so that zero still yields one 0x00 byte; a plain while loop
    // would write nothing for it.
    do {
        uint8_t byte = value & 0x7f;
        value >>= 7;
        bytes.push_back(static_cast<char>(value ? byte | 0x80 : byte));
    } while (value);
    return bytes;
}

std::string enumField(int number, uint64_t value)
{
    // The low three bits of the tag are the wire type, 0 for a varint, so field 5 with value 2
    // becomes 28 02.
    return varint(static_cast<uint64_t>(number) << 3 | 0) + varint(value);
}

std::string textField(int number, const std::string& text)
{
    // Wire type 2 puts the byte count before the text: field 2 holding "sender-0" starts 12 08.
    return varint(static_cast<uint64_t>(number) << 3 | 2) + varint(text.size()) + text;
}

const std::string kHeartbeat = "urn:x-cast:com.google.cast.tp.heartbeat";

TEST(CastMessageWire, PingIsWrittenAsTheEightyFourBytesOfTheProtocol)
{
    const std::string body =
        OCDeviceManager::serializeTextMessage(R"({"type":"PING"})", kHeartbeat, "sender-0", "receiver-0");
    // The pieces that contain a zero byte carry an explicit length, because a plain literal would
    // end at the zero. The enum fields 1 and 5 are expected on the wire although their value is 0.
    const std::string expected = std::string("\x08\x00", 2) + "\x12\x08" + "sender-0" + "\x1a\x0a" + "receiver-0" +
                                 "\x22\x27" + kHeartbeat + std::string("\x28\x00", 2) + "\x32\x0f" +
                                 R"({"type":"PING"})";
    ASSERT_EQ(expected.size(), 84u);
    EXPECT_EQ(hex(body), hex(expected));

    const std::string frame = OCFrameReader::frameWithBody(body);
    ASSERT_EQ(frame.size(), 88u);
    // The frame is a four-byte big-endian length, 84 = 0x54, followed by the body. The length
    // counts the body alone, hence 88 bytes in all.
    EXPECT_EQ(hex(frame.substr(0, 8)), "00000054080012" "08");
}

TEST(CastMessageWire, ReceivedBodiesAreReadFieldByField)
{
    const std::string protocol = enumField(1, 0);
    const std::string source = textField(2, "receiver-0");
    const std::string destination = textField(3, "sender-0");
    const std::string ns = textField(4, kHeartbeat);
    const std::string type = enumField(5, 0);
    const std::string payload = textField(6, R"({"type":"PING"})");

    struct Case {
        const char* name;
        std::string body;
        bool complete;                  // every required field present, nothing malformed
        std::optional<std::string> ns;  // the namespace read (nullopt: not present)
        std::string payload;
        std::string binary;
    };
    // A wrong wire type or an enum value the schema does not know is set aside as an unknown
    // field. The bytes still parse, but the required field stays unset, so complete is false while
    // the other fields are read as usual.
    const std::vector<Case> cases = {
        {"fields in order", protocol + source + destination + ns + type + payload, true, kHeartbeat,
         R"({"type":"PING"})", ""},
        {"fields in reverse order", payload + type + ns + destination + source + protocol, true, kHeartbeat,
         R"({"type":"PING"})", ""},
        {"a text field twice keeps the second", protocol + source + destination + ns + type + payload +
                                                    textField(6, R"({"type":"PONG"})"),
         true, kHeartbeat, R"({"type":"PONG"})", ""},
        {"an unknown field 8 is skipped", protocol + textField(8, "extra") + source + destination + ns + type + payload,
         true, kHeartbeat, R"({"type":"PING"})", ""},
        {"field 2 as a varint is skipped", protocol + enumField(2, 7) + destination + ns + type + payload, false,
         kHeartbeat, R"({"type":"PING"})", ""},
        {"payload type 2 leaves the field absent", protocol + source + destination + ns + enumField(5, 2) + payload,
         false, kHeartbeat, R"({"type":"PING"})", ""},
        {"protocol version 1 leaves the field absent", enumField(1, 1) + source + destination + ns + type + payload,
         false, kHeartbeat, R"({"type":"PING"})", ""},
        {"binary payload is kept", protocol + source + destination + ns + enumField(5, 1) + textField(7, "\x01\x02"),
         true, kHeartbeat, "", "\x01\x02"},
        {"empty input", "", false, std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CastMessage message;
        // The partial parse accepts missing required fields, so it must succeed for every case
        // here, even the empty body. Completeness is then judged separately by IsInitialized and
        // by the strict parse below.
        const bool partial = message.ParsePartialFromArray(c.body.data(), static_cast<int>(c.body.size()));
        EXPECT_TRUE(partial);
        EXPECT_EQ(message.IsInitialized(), c.complete);
        CastMessage strict;
        EXPECT_EQ(strict.ParseFromString(c.body), c.complete);
        // The getter returns an empty string for an absent field, so only the presence check tells
        // absent from empty.
        EXPECT_EQ(message.has_namespace_(), c.ns.has_value());
        EXPECT_EQ(message.namespace_(), c.ns.value_or(""));
        EXPECT_EQ(message.payload_utf8(), c.payload);
        EXPECT_EQ(message.payload_binary(), c.binary);
    }
}

TEST(CastMessageWire, TruncatedAndMalformedBodiesFailWithoutHarm)
{
    // Fields 3, 5 and 6 are missing on purpose without effect: the parse below ignores missing
    // fields, so a failure can come only from the damaged bytes.
    const std::string whole = enumField(1, 0) + textField(2, "receiver-0") + textField(4, kHeartbeat);
    // In the first body the namespace announces 39 bytes and 36 are left. The second announces
    // 4294967295. The last has an eleven-byte varint where ten is the most allowed.
    const std::vector<std::string> bodies = {
        whole.substr(0, whole.size() - 3),            // a text cut short
        std::string("\x22\xff\xff\xff\xff\x0f", 6),    // a length far past the end
        std::string("\x0b", 1),                        // a start-group tag with no end
        std::string("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 12), // an over-long varint
    };
    for (const auto& body : bodies) {
        CastMessage message;
        EXPECT_FALSE(message.ParsePartialFromArray(body.data(), static_cast<int>(body.size()))) << hex(body);
    }
}

TEST(CastMessageWire, JsonIsCompactAndUnwritableTextIsRefused)
{
    // The keys come out sorted, "parameters" before "type", whatever order they were given in, so
    // the text can be compared exactly.
    EXPECT_EQ(OCDeviceManager::convert2Json({{"type", "LAUNCH"}, {"parameters", {{"relaunchIfRunning", 0}}}}),
              R"({"parameters":{"relaunchIfRunning":0},"type":"LAUNCH"})");
    // The bytes ff fe are not valid UTF-8, so no JSON text can hold them; the expected answer is
    // nullopt, not an exception or altered text.
    EXPECT_EQ(OCDeviceManager::convert2Json({{"text", std::string("\xff\xfe")}}), std::nullopt);
}

} // namespace
