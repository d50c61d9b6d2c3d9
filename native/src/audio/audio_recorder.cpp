/*
 * Records a capture stream to a WAV file on a worker thread. New creates the file with a
 * provisional header, Start subscribes and launches the writer, and Stop joins it before
 * completing the header and closing the file. The count of data bytes written links these steps:
 * it places the next chunk and later supplies both header sizes.
 */
#include "audio/audio_recorder.hpp"

#include "core/quote.hpp"
#include "logger/kelvoran_logger.hpp"

namespace kelvoran::audio {
using logger::Log;

namespace {

// Low byte first, as WAV requires: 0x1234 is written as 34 12.
void Put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
void Put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

// For 48000 Hz, 2 channels and 16 bits, the byte rate is 192000 and the block size 4. Any format
// other than kFormatS32 is described as 16-bit.
std::string AudioRecorder::Header(CaptureFormat f, std::uint32_t riff_size, std::uint32_t data_size) {
  const std::uint16_t bits = f.format == kFormatS32 ? 32 : 16;
  std::string h;
  h.reserve(44);
  h += "RIFF";
  Put32(h, riff_size);
  h += "WAVE";
  h += "fmt ";
  // The length of the fmt fields that follow; the 1 after it marks plain PCM.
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

AudioRecorder::AudioRecorder(CaptureFormat format, std::shared_ptr<CaptureStream> source, std::string path,
                             platform::OwnerFile file)
    : format_(format), source_(std::move(source)), output_file_path_(std::move(path)), file_(std::move(file)) {}

// Destroying a joinable std::thread would end the program, so the writer is waited for here too.
// Without Stop the header keeps its zero sizes.
AudioRecorder::~AudioRecorder() {
  if (writer_.joinable()) writer_.join();
}

Result<std::unique_ptr<AudioRecorder>> AudioRecorder::New(CaptureFormat format, std::shared_ptr<CaptureStream> source,
                                                          std::string path) {
  auto file = platform::OwnerFile::Open(path, platform::OwnerFile::Mode::kRewrite);
  if (!file.ok()) return Error::Wrap("ошибка создания файла " + Quote(path) + ": ", file.error());
  const std::string header = Header(format, 0, 0);
  if (auto s = file->WriteAt(0, header.data(), header.size()); !s.ok()) {
    return Error::Wrap("ошибка записи заголовка: ", s.error());
  }
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<AudioRecorder>(new AudioRecorder(format, std::move(source), std::move(path), std::move(*file)));
}

void AudioRecorder::Start() {
  // Subscribe before the worker starts, so no forwarded chunk can slip past it.
  auto queue = source_->Subscribe();
  // Start may be called only once: assigning over a running std::thread ends the program.
  writer_ = std::thread([this, queue] { SubscribeAudio(queue); });
}

// Runs until Pop gives nothing more. An error item is logged and skipped, so chunks after it are
// still recorded.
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
    const auto& bytes = *item->chunk;
    // After 3200 data bytes the next chunk goes to offset 3244. A failed write leaves the count
    // alone, so the following chunk takes the same place and no gap appears.
    const auto at = static_cast<std::uint64_t>(44 + data_bytes_written_.load());
    if (auto s = file_.WriteAt(at, bytes.data(), bytes.size()); s.ok()) {
      data_bytes_written_ += static_cast<std::int64_t>(bytes.size());
    } else {
      Log().Info("AudioRecorder: ошибка записи в файл: " + s.error().Message());
    }
  }
}

Status AudioRecorder::UpdateHeader() {
  const auto data = static_cast<std::uint32_t>(static_cast<std::uint64_t>(data_bytes_written_.load()));
  std::string riff, size;
  // The RIFF size leaves out the file's first 8 bytes: 44 - 8 = 36, so 3200 data bytes give 3236.
  // The two sizes sit at offsets 4 and 40.
  Put32(riff, data + 36);
  Put32(size, data);
  if (auto s = file_.WriteAt(4, riff.data(), 4); !s.ok()) return s;
  return file_.WriteAt(40, size.data(), 4);
}

Status AudioRecorder::Stop() {
  cancel_.request_stop();
  // The count is final only once the writer has ended, so the header must wait for this.
  if (writer_.joinable()) writer_.join();
  if (auto s = UpdateHeader(); !s.ok()) {
    // The file is closed all the same: nothing more can be written to it.
    (void)file_.Close();
    return Error::Wrap("AudioRecorder: ошибка обновления заголовка: ", s.error());
  }
  return file_.Close();
}

}  // namespace kelvoran::audio
