// AudioRecorder: writes a session's audio to a WAV file while it runs.
//
// The 44-byte RIFF/WAVE header is written with both sizes 0 when the file is
// created, every chunk is appended as it arrives, and the sizes are filled in
// on Stop, so an interrupted recording still starts with a well-formed header.
// The file is private to the user (0600): it holds a conversation.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/file.hpp"
#include "audio/capture_format.hpp"
#include "audio/capture_stream.hpp"
#include "core/result.hpp"

namespace kelvoran::audio {

class AudioRecorder {
 public:
  // Creates (or truncates) the file and writes the placeholder header.
  static Result<std::unique_ptr<AudioRecorder>> New(CaptureFormat format, std::shared_ptr<CaptureStream> source,
                                                    std::string path);
  ~AudioRecorder();
  AudioRecorder(const AudioRecorder&) = delete;
  AudioRecorder& operator=(const AudioRecorder&) = delete;

  // Starts the writer worker, which subscribes to the stream.
  void Start();
  // Ends the recording: waits for the writer (it ends when the stream ends its
  // subscription), completes the header and closes the file.
  Status Stop();

  std::int64_t DataBytesWritten() const { return data_bytes_written_.load(); }

  // The 44-byte header for `format` with the given sizes.
  static std::string Header(CaptureFormat format, std::uint32_t riff_size, std::uint32_t data_size);

 private:
  AudioRecorder(CaptureFormat format, std::shared_ptr<CaptureStream> source, std::string path, platform::OwnerFile file);
  void SubscribeAudio(std::shared_ptr<AudioQueue> queue);
  Status UpdateHeader();

  CaptureFormat format_;
  std::shared_ptr<CaptureStream> source_;
  std::string output_file_path_;
  platform::OwnerFile file_;
  std::stop_source cancel_;
  std::thread writer_;
  std::atomic<std::int64_t> data_bytes_written_{0};
};

}  // namespace kelvoran::audio
