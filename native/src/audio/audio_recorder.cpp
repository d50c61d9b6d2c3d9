#include "audio/audio_recorder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/quote.hpp"
#include "logger/kelvoran_logger.hpp"

namespace kelvoran::audio {
using logger::Log;

namespace {

void Put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
void Put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

bool WriteAllAt(int fd, const void* data, std::size_t n, off_t offset, int& err) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, n, offset);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      err = w < 0 ? errno : EIO;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
    offset += w;
  }
  return true;
}

}  // namespace

std::string AudioRecorder::Header(CaptureFormat f, std::uint32_t riff_size, std::uint32_t data_size) {
  const std::uint16_t bits = f.format == kFormatS32 ? 32 : 16;
  std::string h;
  h.reserve(44);
  h += "RIFF";
  Put32(h, riff_size);
  h += "WAVE";
  h += "fmt ";
  Put32(h, 16);
  Put16(h, 1);
  Put16(h, static_cast<std::uint16_t>(f.channels));
  Put32(h, f.sample_rate);
  Put32(h, static_cast<std::uint32_t>(f.channels * f.sample_rate * bits / 8));
  Put16(h, static_cast<std::uint16_t>(f.channels * bits / 8));
  Put16(h, bits);
  h += "data";
  Put32(h, data_size);
  return h;
}

AudioRecorder::AudioRecorder(CaptureFormat format, std::shared_ptr<CaptureStream> source, std::string path, int fd)
    : AudioFormat(format), AudioSource(std::move(source)), outputFilePath_(std::move(path)), fd_(fd) {}

AudioRecorder::~AudioRecorder() {
  if (writer_.joinable()) writer_.join();
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<AudioRecorder>> AudioRecorder::New(CaptureFormat format, std::shared_ptr<CaptureStream> source,
                                                          std::string path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Error::Wrap("ошибка создания файла " + Quote(path) + ": ", Error::FromErrno("open " + path + ": ", errno));
  }
  ::fchmod(fd, 0600);  // a file that was there before may have been readable by others
  const std::string header = Header(format, 0, 0);
  int err = 0;
  if (!WriteAllAt(fd, header.data(), header.size(), 0, err)) {
    ::close(fd);
    return Error::Wrap("ошибка записи заголовка: ", Error::FromErrno("write " + path + ": ", err));
  }
  return std::unique_ptr<AudioRecorder>(new AudioRecorder(format, std::move(source), std::move(path), fd));
}

void AudioRecorder::Start() {
  // Subscribe before the worker starts, so no forwarded chunk can slip past it.
  auto queue = AudioSource->Subscribe();
  writer_ = std::thread([this, queue] { SubscribeAudio(queue); });
}

void AudioRecorder::SubscribeAudio(std::shared_ptr<AudioQueue> queue) {
  while (auto item = queue->Pop()) {
    if (item->IsError()) {
      Log().Info("AudioRecorder: ошибка при получении аудио: " + item->error->Message());
      continue;
    }
    if (!item->chunk) {
      Log().Info("AudioRecorder: неверный тип аудио данных: <nil>");
      continue;
    }
    int err = 0;
    const auto& bytes = *item->chunk;
    const off_t at = static_cast<off_t>(44 + dataBytesWritten_.load());
    if (WriteAllAt(fd_, bytes.data(), bytes.size(), at, err)) {
      dataBytesWritten_ += static_cast<std::int64_t>(bytes.size());
    } else {
      Log().Info("AudioRecorder: ошибка записи в файл: " + Error::FromErrno("write " + outputFilePath_ + ": ", err).Message());
    }
  }
}

Status AudioRecorder::UpdateHeader() {
  const auto data = static_cast<std::uint32_t>(static_cast<std::uint64_t>(dataBytesWritten_.load()));
  std::string riff, size;
  Put32(riff, data + 36);
  Put32(size, data);
  int err = 0;
  if (!WriteAllAt(fd_, riff.data(), 4, 4, err) || !WriteAllAt(fd_, size.data(), 4, 40, err)) {
    return Error::FromErrno("write " + outputFilePath_ + ": ", err);
  }
  return {};
}

Status AudioRecorder::Stop() {
  cancel_.request_stop();
  if (writer_.joinable()) writer_.join();
  if (auto s = UpdateHeader(); !s.ok()) {
    // The file is closed all the same: nothing more can be written to it.
    ::close(fd_);
    fd_ = -1;
    return Error::Wrap("AudioRecorder: ошибка обновления заголовка: ", s.error());
  }
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return Error::FromErrno("close " + outputFilePath_ + ": ", errno);
  return {};
}

}  // namespace kelvoran::audio
