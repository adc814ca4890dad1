// The exec adapters: output chunks become event lines, stdin bytes become one chunk.
#include "app/helpers/sandbox-macos/ExecStreams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "app/helpers/sandbox-macos/Base64.h"
#include "app/helpers/sandbox-macos/JSON.h"

namespace corvex {
namespace {

std::string drain(int fd) {
  std::string all;
  char chunk[65536];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) all.append(chunk, static_cast<std::size_t>(n));
  return all;
}

// The event line is built without a JSON value: it must be byte for byte what the JSON writer
// gives (which escapes the "/" of base64), for every chunk length's padding and every byte value.
TEST(StreamWriterTest, EventLineIsWhatTheJSONWriterWrites) {
  std::vector<std::uint8_t> all(3 * 256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i * 167 + i / 256);
  for (const std::size_t size : {1u, 2u, 3u, 4u, 5u, 63u, 64u, 65u, 766u, 767u, 768u}) {
    for (const auto& [id, name] : std::vector<std::pair<std::int64_t, std::string>>{
             {0, "stdout"}, {-3, "stderr"}, {9007199254740993, "stdout"}}) {
      int fds[2];
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      std::string text;
      std::thread reader([&] { text = drain(fds[0]); });
      {
        Output out(fds[1]);
        StreamWriter(id, name, out).write(std::span<const std::uint8_t>(all.data(), size));
      }
      ::close(fds[1]);
      reader.join();
      ::close(fds[0]);
      const std::string bytes(reinterpret_cast<const char*>(all.data()), size);
      const JSON expected(JSON::Object{{"id", JSON(id)}, {"event", JSON(name)}, {"data_b64", JSON(base64Encode(bytes))}});
      EXPECT_EQ(text, *expected.serialize() + "\n") << size << " bytes, id " << id;
    }
  }
}

TEST(StreamWriterTest, EachChunkIsOneEventAndEmptyChunksNone) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::string text;
  std::thread reader([&] { text = drain(fds[0]); });
  {
    Output out(fds[1]);
    StreamWriter stdoutWriter(7, "stdout", out);
    StreamWriter stderrWriter(7, "stderr", out);
    const std::uint8_t hi[] = {'h', 'i'};
    std::vector<std::uint8_t> binary{0x00, 0xff, 0xfe, '\n', 0x80};
    stdoutWriter.write(hi);
    stdoutWriter.write({});
    stderrWriter.write(binary);
    std::vector<std::uint8_t> big(1 << 20, 'x');
    stdoutWriter.write(big);
    stdoutWriter.close();
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    auto end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"({"data_b64":"aGk=","event":"stdout","id":7})");
  auto second = JSON::parse(lines[1]);
  EXPECT_EQ(*second.find("event")->stringValue(), "stderr");
  EXPECT_EQ(base64Decode(*second.find("data_b64")->stringValue()), std::string("\x00\xff\xfe\n\x80", 5));
  auto third = JSON::parse(lines[2]);
  EXPECT_EQ(base64Decode(*third.find("data_b64")->stringValue())->size(), std::size_t{1} << 20);
}

TEST(BytesReaderTest, GivesTheBytesOnceThenEnds) {
  BytesReader reader({'a', 'b', 'c'});
  std::stop_source stop;
  auto first = reader.next(stop.get_token());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  EXPECT_FALSE(reader.next(stop.get_token()));

  BytesReader empty({});
  EXPECT_FALSE(empty.next(stop.get_token()));

  BytesReader stopped({'x'});
  stop.request_stop();
  EXPECT_FALSE(stopped.next(stop.get_token()));
}

}  // namespace
}  // namespace corvex
