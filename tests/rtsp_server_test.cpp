// The RTSP server in this process with a channel of pictures made here: its RTP/JPEG payloads
// carry a picture's coefficients unchanged (also after re-coding to the standard tables), and
// it keeps serving a real client at full rate whatever other clients send or fail to read.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "channels/CJpegEncoder.h"
#include "platform/ByteOrder.h"
#include "platform/Clock.h"
#include "rtsp/JpegStdRecode.h"
#include "rtsp/RtpJpeg.h"
#include "rtsp/RtspServer.h"
#include "tests/jpeg_support.h"
#include "tests/net_loopback.h"
#include "tests/support/ChildProcess.h"

namespace {

// libjpeg-turbo's encoder with the choices cameras make: luminance sampling hs x vs,
// optimised tables, restart intervals, progressive.
std::vector<uint8_t> encode(int w, int h, int hs, int vs, bool optimize, int restartRows, bool progressive) {
  const std::vector<uint8_t> rgb = jpegtest::bgrxToRgb(jpegtest::naturalPicture(w, h));
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  jpeg_mem_dest(&c, &buf, &len);
  c.image_width = w, c.image_height = h, c.input_components = 3, c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 80, TRUE);
  c.comp_info[0].h_samp_factor = hs, c.comp_info[0].v_samp_factor = vs;
  c.optimize_coding = optimize;
  c.restart_in_rows = restartRows;
  if (progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(&rgb[size_t(c.next_scanline) * w * 3]);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  std::vector<uint8_t> out(buf, buf + len);
  jpeg_destroy_compress(&c);
  std::free(buf);
  return out;
}

// What an RFC 2435 receiver does: a JPEG of the payloads' headers and data, whose Huffman
// tables the decoder supplies (the standard ones).
std::vector<uint8_t> receive(const rtpjpeg::Payloads& p) {
  const uint8_t* f = p.payload(0);
  const bool restart = f[4] & 64;
  const uint8_t* q = f + 8 + (restart ? 4 : 0);
  std::vector<uint8_t> j = {0xFF, 0xD8, 0xFF, 0xDB, 0, 132, 0};
  j.insert(j.end(), q + 4, q + 68);
  j.push_back(1);
  j.insert(j.end(), q + 68, q + 132);
  const uint8_t sof[] = {0xFF, 0xC0, 0, 17, 8, 0, 0, 0, 0, 3, 1, uint8_t((f[4] & 1) ? 0x22 : 0x21), 0, 2, 0x11, 1, 3, 0x11, 1};
  j.insert(j.end(), sof, sof + sizeof sof);
  putBE16(&j[j.size() - 14], uint16_t(f[7] * 8));
  putBE16(&j[j.size() - 12], uint16_t(f[6] * 8));
  if (restart) j.insert(j.end(), {0xFF, 0xDD, 0, 4, f[8], f[9]});
  j.insert(j.end(), {0xFF, 0xDA, 0, 12, 3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0});
  size_t scanBytes = 0;
  for (size_t i = 0; i < p.count(); ++i) {
    const uint8_t* d = p.payload(i);
    const size_t head = 8 + (restart ? 4 : 0) + (i == 0 ? 132 : 0);
    EXPECT_EQ(size_t(d[1] << 16 | d[2] << 8 | d[3]), scanBytes) << "fragment offset of packet " << i;
    EXPECT_LE(p.payloadBytes(i), rtpjpeg::kMaxPayloadBytes);
    j.insert(j.end(), d + head, d + p.payloadBytes(i));
    scanBytes += p.payloadBytes(i) - head;
  }
  j.insert(j.end(), {0xFF, 0xD9});
  return j;
}

std::string md5(const std::string& s) {
  unsigned char d[16];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return hex;
}

// The Authorization header a client answers a 401 with (nonce: the challenge's unless given).
std::string digest(const std::string& challenge, const std::string& method, const std::string& uri,
                   const std::string& password, std::string nonce = "") {
  if (nonce.empty()) {
    const size_t b = challenge.find("nonce=\"") + 7;
    nonce = challenge.substr(b, challenge.find('"', b) - b);
  }
  const std::string response = md5(md5("boss:TelvGate:" + password) + ":" + nonce + ":" + md5(method + ":" + uri));
  return "Authorization: Digest username=\"boss\", realm=\"TelvGate\", nonce=\"" + nonce + "\", uri=\"" + uri +
         "\", response=\"" + response + "\"\r\n";
}

// A raw RTSP client; it skips the interleaved frames the server sends between its answers.
struct Client {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::string in;
  int cseq = 0;
  bool sawMedia = false;  // an interleaved frame came on channel 254
  Client(uint16_t port, int receiveBuffer = 0) {
    if (receiveBuffer) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    nettest::Listener none;
    sockaddr_in a = none.address();
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "no connection";
  }
  ~Client() { ::close(fd); }
  void send(const std::string& s) { EXPECT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  // More bytes within timeoutMs; false at the end of the stream or on time-out.
  bool more(int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    char buf[65536];
    const ssize_t n = ::poll(&p, 1, timeoutMs) == 1 ? ::recv(fd, buf, sizeof buf, 0) : -1;
    if (n > 0) in.append(buf, size_t(n));
    return n > 0;
  }
  // The answer head with this CSeq; "" when none came within 3 s.
  std::string answer(int seq) {
    for (int rounds = 0; rounds < 300; ++rounds) {
      while (in.size() >= 4 && in[0] == '$') {
        const size_t len = size_t(uint8_t(in[2])) << 8 | uint8_t(in[3]);
        if (in.size() < 4 + len) break;
        sawMedia = sawMedia || uint8_t(in[1]) == 254;
        in.erase(0, 4 + len);
      }
      const size_t end = in[0] == '$' ? std::string::npos : in.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = in.substr(0, end + 4);
        const size_t cl = head.find("Content-Length: ");
        const size_t body = cl == std::string::npos ? 0 : size_t(std::atoi(head.c_str() + cl + 16));
        if (in.size() >= end + 4 + body) {
          in.erase(0, end + 4 + body);
          if (head.find("CSeq: " + std::to_string(seq) + "\r\n") != std::string::npos) return head;
          continue;
        }
      }
      if (!more(10) && rounds % 10 == 9 && !more(0)) continue;
    }
    return "";
  }
  std::string request(const std::string& method, const std::string& uri, const std::string& headers) {
    send(method + " " + uri + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq) + "\r\n" + headers + "\r\n");
    return answer(cseq);
  }
  // Everything until the server closes (at most 5 s); "" when it does not close.
  std::string rest() {
    for (int i = 0; i < 500; ++i) {
      pollfd p{fd, POLLIN, 0};
      char buf[65536];
      if (::poll(&p, 1, 10) != 1) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return in + (in.empty() ? "(closed)" : "");
      in.append(buf, size_t(n));
    }
    return "";
  }
  // Reads for ms and checks what came: interleaved frames only (after the buffered start),
  // RTP on channel 254 with consecutive sequence numbers, RTCP on 255. The RTP packets read.
  int readInOrder(int ms) {
    int packets = 0, lastSeq = -1;
    for (int i = 0; i < ms / 10; ++i) {
      more(10);
      while (in.size() >= 16 && in[0] == '$') {
        const size_t len = size_t(uint8_t(in[2])) << 8 | uint8_t(in[3]);
        if (in.size() < 4 + len) break;
        const int seq = uint8_t(in[6]) << 8 | uint8_t(in[7]);
        if (uint8_t(in[1]) == 254) {
          EXPECT_TRUE(lastSeq < 0 || seq == ((lastSeq + 1) & 0xFFFF)) << "packet " << packets;
          lastSeq = seq;
          ++packets;
        } else {
          EXPECT_EQ(uint8_t(in[1]), 255) << "packet " << packets;
        }
        in.erase(0, 4 + len);
      }
      if (!in.empty() && in[0] != '$') in.erase(0, std::min(in.size(), in.find("\r\n\r\n") + 4));
    }
    return packets;
  }
  // SETUP over TCP on channels 254-255 and PLAY, logging in first; the session id.
  std::string play(const std::string& url) {
    const std::string setup = url + "/track1";
    const std::string ask = request("SETUP", setup, "");
    const std::string ok = request("SETUP", setup, digest(ask, "SETUP", setup, "Pa55word") +
                                                      "Transport: RTP/AVP/TCP;unicast;interleaved=254-255\r\n");
    const size_t b = ok.find("Session: ") + 9;
    const std::string session = ok.substr(b, 16);
    EXPECT_NE(request("PLAY", url, digest(ask, "PLAY", url, "Pa55word") + "Session: " + session + "\r\n")
                  .find("RTSP/1.0 200 OK"), std::string::npos) << ok;
    return session;
  }
};

// One channel "cam" of 320x240 pictures at 25 a second.
class FakeCam : public RtspChannels {
 public:
  FakeCam() : m_jpeg(encode(320, 240, 2, 2, true, 0, false)) {
    m_thread = std::thread([this] {
      // Stamped on the schedule, as a grabber's frame clock does, however late the thread runs.
      uint64_t stamp = platform::nowNs();
      while (!m_stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        stamp += 40000000ull;
        auto pic = std::make_shared<SharedPicture>();
        pic->data.reset(new uint8_t[m_jpeg.size()]);
        std::memcpy(pic->data.get(), m_jpeg.data(), m_jpeg.size());
        pic->length = uint32_t(m_jpeg.size());
        pic->timestamp = stamp;
        std::lock_guard<std::mutex> g(m_lock);
        m_current = pic;
        for (PictureWatcher* w : m_watchers) w->pictureEvent();
      }
    });
  }
  ~FakeCam() override {
    m_stop = true;
    m_thread.join();
  }
  bool describe(const std::string& tag, RtspChannelInfo* info) override {
    *info = RtspChannelInfo{"Cam", 320, 240, 25};
    return tag == "cam";
  }
  std::unique_ptr<RtspPictureSource> open(const std::string& tag, PictureWatcher* w) override {
    struct Source : RtspPictureSource {
      FakeCam* cam;
      PictureWatcher* w;
      ~Source() override {
        std::lock_guard<std::mutex> g(cam->m_lock);
        cam->m_watchers.erase(w);
      }
      bool current(std::shared_ptr<const SharedPicture>* pic, uint64_t* ts) override {
        std::lock_guard<std::mutex> g(cam->m_lock);
        *pic = cam->m_current;
        *ts = *pic ? (*pic)->timestamp : 0;
        return true;
      }
      void want() override {}
    };
    if (tag != "cam") return nullptr;
    std::lock_guard<std::mutex> g(m_lock);
    m_watchers.insert(w);
    auto s = std::make_unique<Source>();
    s->cam = this, s->w = w;
    return s;
  }

 private:
  const std::vector<uint8_t> m_jpeg;
  std::mutex m_lock;
  std::shared_ptr<const SharedPicture> m_current;
  std::set<PictureWatcher*> m_watchers;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

struct Logins : OnvifCredentials {
  bool lookup(const std::string& login, std::string* password, OnvifRole* role) override {
    *password = "Pa55word";
    *role = OnvifRole::Administrator;
    return login == "boss";
  }
};

}  // namespace

TEST(RtpJpeg, CarriesPicturesUnchangedAndRefusesWhatItCannot) {
  std::vector<uint8_t> ours(512 * 1024);
  {
    CJpegEncoder enc;
    std::vector<uint8_t> px = jpegtest::naturalPicture(320, 240);
    size_t len = 0;
    uint32_t seq = 0;
    ASSERT_TRUE(enc.init(60, 320, 240, 240, "Gate") && enc.encode(px.data(), ours.data(), ours.size(), &len, 1, &seq));
    ours.resize(len);
  }
  const struct {
    const char* name;
    std::vector<uint8_t> jpeg;
    const char* refusal;  // "": sent
  } cases[] = {
      {"4:2:0, standard tables", encode(320, 240, 2, 2, false, 0, false), ""},
      {"4:2:2, standard tables, restart intervals", encode(320, 240, 2, 1, false, 1, false), ""},
      {"4:2:2, optimised tables (re-coded)", encode(320, 240, 2, 1, true, 0, false), ""},
      {"our encoder's per-picture tables (re-coded)", ours, ""},
      {"progressive", encode(320, 240, 2, 2, false, 0, true), "progressive JPEG"},
      {"4:4:4", encode(320, 240, 1, 1, false, 0, false), "neither 4:2:0 nor 4:2:2 sampling"},
      {"2048 pixels wide", encode(2048, 16, 2, 2, false, 0, false), "larger than 2040 pixels"},
  };
  for (const auto& c : cases) {
    rtpjpeg::Payloads p;
    std::string why;
    const bool sent = rtpjpeg::payloadsOf(c.jpeg.data(), c.jpeg.size(), &p, &why);
    EXPECT_EQ(sent ? "" : why, c.refusal) << c.name;
    if (!sent) continue;
    EXPECT_GT(p.count(), 3u) << c.name;  // several packets
    const std::vector<uint8_t> got = receive(p);
    int w1 = 0, h1 = 0, w2 = 0, h2 = 0;
    std::vector<uint8_t> a, b;
    ASSERT_TRUE(jpegtest::decode(c.jpeg.data(), c.jpeg.size(), &w1, &h1, &a)) << c.name;
    ASSERT_TRUE(jpegtest::decode(got.data(), got.size(), &w2, &h2, &b)) << c.name;
    EXPECT_EQ(w1, w2) << c.name;
    EXPECT_EQ(h1, h2) << c.name;
    EXPECT_TRUE(a == b) << c.name << ": the received picture differs from the published one";
  }
}

TEST(RtspServer, KeepsServingAFullRateViewerWhateverOthersSendOrFailToRead) {
  FakeCam cam;
  Logins logins;
  RtspServer server(cam, logins);
  RtspConfig config;
  config.address = "127.0.0.1";
  config.port = 0;
  config.sessionTimeoutNs = 2000000000ull;
  std::string error;
  ASSERT_TRUE(server.begin(config, &error)) << error;
  const uint16_t port = server.address().port;
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/cam";

  // Oversized and malformed requests are answered, and their connection closed.
  for (const std::string& big : {std::string(20000, 'A'), "DESCRIBE " + url + " RTSP/1.0\r\nX: " + std::string(9000, 'a')}) {
    Client c(port);
    c.send(big);
    EXPECT_EQ(c.rest().compare(0, 12, "RTSP/1.0 413"), 0);
  }
  {
    Client d(port);
    d.send("DESCRIBE  RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    EXPECT_EQ(d.rest().compare(0, 12, "RTSP/1.0 400"), 0);
  }

  // Wrong digests: a wrong password, a nonce we never gave; then the right one.
  Client c(port);
  const std::string ask = c.request("DESCRIBE", url, "");
  EXPECT_NE(ask.find("RTSP/1.0 401 Unauthorized"), std::string::npos) << ask;
  EXPECT_NE(c.request("DESCRIBE", url, digest(ask, "DESCRIBE", url, "wrong")).find("401"), std::string::npos);
  const std::string forged = std::string(16, '0') + std::string(16, 'f');
  EXPECT_NE(c.request("DESCRIBE", url, digest(ask, "DESCRIBE", url, "Pa55word", forged)).find("401"), std::string::npos);
  EXPECT_NE(c.request("DESCRIBE", url, digest(ask, "DESCRIBE", url, "Pa55word")).find("200 OK"), std::string::npos);

  // Interleaved channels out of range are refused; frames on channels never given are skipped.
  const std::string setup = url + "/track1";
  EXPECT_NE(c.request("SETUP", setup, digest(ask, "SETUP", setup, "Pa55word") +
                                          "Transport: RTP/AVP/TCP;unicast;interleaved=300-301\r\n")
                .find("RTSP/1.0 400"), std::string::npos);
  const std::string session = c.play(url);
  c.send(std::string("$\xC8\x00\x04" "abcd", 8));
  EXPECT_NE(c.request("GET_PARAMETER", url, digest(ask, "GET_PARAMETER", url, "Pa55word") + "Session: " + session +
                                                "\r\n").find("200 OK"), std::string::npos);
  // On a loaded machine the first picture may come after the answer.
  EXPECT_TRUE(c.sawMedia || c.readInOrder(2000) > 0);

  // A viewer that reads late, then never: a tiny receive buffer, playing; what it reads after
  // its socket was full continues the stream exactly; then it is left alone.
  Client stuck(port, 2048);
  stuck.play(url);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_GT(stuck.readInOrder(800), 40);

  // A real client meanwhile gets every picture, keeping its session alive (the time-out is 2 s).
  nettest::Stopwatch watch;
  ChildProcess ffmpeg;
  int code = -1;
  ASSERT_TRUE(ffmpeg.start("/usr/bin/ffmpeg", {"-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i",
                                                "rtsp://boss:Pa55word@127.0.0.1:" + std::to_string(port) + "/cam",
                                                "-frames:v", "75", "-f", "null", "-"}));
  EXPECT_TRUE(ffmpeg.wait(20000, &code));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ffmpeg.stderrText(), "");
  EXPECT_LT(watch.seconds(), 5.0) << "75 pictures at 25 a second took longer than 5 s";

  // The silent sessions timed out; the one that never read was closed.
  EXPECT_NE(stuck.rest(), "");
  for (int i = 0; i < 50 && server.sessionCount() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server.sessionCount(), 0u);
  EXPECT_EQ(server.refusedPictures("cam"), 0u);
  EXPECT_NE(Client(port).request("OPTIONS", url, "").find("200 OK"), std::string::npos);
}
