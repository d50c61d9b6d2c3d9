/*
 * Fetches speech model catalogues, merges them into offers and installs one chosen offer on a
 * worker thread. Listing always asks the catalogues afresh, while starting a download first tries
 * the offers kept from the last look. The running download's state is shared by callers and the
 * worker under one mutex, which is released around network waits, the install and reporter calls.
 * The worker clears that state before it sends its last report, so a new download can be accepted
 * from then on. Stopping is final: later download requests are refused.
 */
#include "local/model_downloads.hpp"

#include <condition_variable>
#include <set>

#include "logger/kelvoran_logger.hpp"
#include "network/http_stream.hpp"

namespace kelvoran::local {
using logger::Log;
using ojson = nlohmann::ordered_json;
using Stage = speech_models::InstallProgress::Stage;

namespace {

// More than any catalogue needs: a larger answer is not read.
constexpr std::size_t kMaxCatalogueBytes = 1024 * 1024;

const char* StateOf(Stage stage) {
  switch (stage) {
    case Stage::kDownloading: return "downloading";
    case Stage::kVerifying: return "verifying";
    case Stage::kUnpacking: return "unpacking";
    case Stage::kChecking: return "checking";
    case Stage::kDone: return "done";
  }
  return "downloading";
}

// Holds the fields shared by installed and offered models; `List` adds the address and source to
// the offered ones. The ordered JSON type keeps the keys in the order they are assigned.
ojson ModelJson(const speech_models::Manifest& m) {
  ojson out;
  out["name"] = m.name;
  out["title"] = m.title;
  out["language"] = m.language;
  out["size"] = m.archive_size;
  out["sha256"] = m.archive_sha256;
  out["origin"] = m.origin;
  out["licence"] = m.licence;
  return out;
}

// One catalogue asked for over HTTP; its answer is waited for with a limit.
class CatalogueFetch {
 public:
  // The handlers hold the state by shared pointer, not `this`, so a callback that comes after this
  // object is gone still has valid memory to write to.
  CatalogueFetch(network::HttpStreamClient& client, std::string url)
      : url_(std::move(url)), state_(std::make_shared<State>()) {
    network::HttpStreamHandlers h;
    h.on_head = [s = state_](const network::HttpStreamHead& head) { s->status = head.status; };
    h.on_chunk = [s = state_](std::string_view bytes) {
      std::lock_guard lock(s->mu);
      // The check runs before the append, so the body never exceeds the limit: with 1,048,000
      // bytes held, a chunk of 1,000 would make 1,049,000, over 1,048,576, and is dropped. The
      // failure set here survives the later `Finish`, so the partial body is not parsed.
      if (s->body.size() + bytes.size() > kMaxCatalogueBytes) {
        s->failure = "the answer is larger than " + std::to_string(kMaxCatalogueBytes) + " bytes";
        return;
      }
      s->body.append(bytes);
    };
    h.on_end = [s = state_] { s->Finish({}); };
    h.on_error = [s = state_](const std::string& message) { s->Finish(message); };
    auto started = client.Start({url_, "GET", {{"Accept", "application/json"}}, {}}, std::move(h));
    if (started.ok()) {
      request_ = *started;
    } else {
      // A request that could not start is finished at once; otherwise `Entries` would wait until
      // the deadline for an answer that cannot come.
      state_->Finish(started.error().Message());
    }
  }

  // The entries, once the answer has come (by `deadline`); none when it did not.
  std::vector<speech_models::CatalogueEntry> Entries(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_->mu);
    const bool came = state_->done_cv.wait_until(lock, deadline, [&] { return state_->done; });
    std::string failure = state_->failure;
    if (!came) failure = "no answer in time";
    // The status is judged only when nothing failed earlier, so a transport error keeps its own
    // message. A complete answer with status 404 gives "HTTP status 404".
    if (failure.empty() && state_->status != 200) failure = "HTTP status " + std::to_string(state_->status);
    const std::string body = state_->body;
    // The body and failure are copied out first, so the handlers' mutex is free while the request
    // is cancelled and the JSON is parsed.
    lock.unlock();
    if (request_) request_->Cancel();
    if (failure.empty()) {
      auto json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
      if (json.is_discarded()) failure = "the answer is not JSON";
      if (failure.empty()) return speech_models::CatalogueFromJson(json, url_);
    }
    Log().WithFields({{"url", url_}, {"error", failure}}).Warning("Speech model catalogue left out");
    return {};
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable done_cv;
    int status = 0;
    std::string body;
    std::string failure;
    bool done = false;
    // Ends the wait in `Entries`. The first failure is kept: an error-free end after an oversized
    // answer does not erase it.
    void Finish(const std::string& error) {
      std::lock_guard lock(mu);
      if (!error.empty() && failure.empty()) failure = error;
      done = true;
      done_cv.notify_all();
    }
  };
  std::string url_;
  std::shared_ptr<State> state_;
  std::shared_ptr<network::HttpStream> request_;
};

}  // namespace

// The checksum text leaves out the installer's message; the others append it. `Run` handles a
// cancelled install itself, so that case does not reach this function from there.
std::string DownloadFailureText(const speech_models::InstallOutcome& outcome) {
  using F = speech_models::InstallFailure;
  switch (outcome.failure) {
    case F::kNetwork: return "Не удалось скачать модель: " + outcome.message;
    case F::kChecksum: return "Скачанный файл повреждён (контрольная сумма не совпала)";
    case F::kUnsafeArchive:
    case F::kTooLarge:
    case F::kBadModel: return "Архив модели не подходит: " + outcome.message;
    case F::kDisk: return "Не удалось сохранить модель на диск: " + outcome.message;
    case F::kBadSource: return "Источник модели недоступен: " + outcome.message;
    case F::kCancelled:
    case F::kNone: break;
  }
  return "Не удалось установить модель: " + outcome.message;
}

ModelDownloads::ModelDownloads(ModelDownloadsOptions options) : options_(std::move(options)) {}

// The worker uses this object's members, so it must end before they are destroyed. The thread's
// own stop token is ignored by the worker; without `Stop` the destructor would wait for the whole
// install.
ModelDownloads::~ModelDownloads() { Stop(); }

std::vector<ModelDownloads::Offer> ModelDownloads::FetchOffers() {
  network::HttpStreamClient client(options_.fetch_limit);
  // One deadline serves both fetches, so waiting for them in turn takes about one limit, not two.
  const auto deadline = std::chrono::steady_clock::now() + options_.fetch_limit;
  // Both catalogues are asked at once; each may take up to the limit.
  std::optional<CatalogueFetch> service, catalogue;
  const std::string address = options_.service_address ? options_.service_address() : std::string();
  if (!address.empty()) service.emplace(client, address + "/api/v1/models");
  if (!options_.catalogue_url.empty()) catalogue.emplace(client, options_.catalogue_url);

  std::vector<Offer> offers;
  std::set<std::string> names;
  if (service) {
    for (auto& entry : service->Entries(deadline)) {
      // The first offer of a name wins. If the service offers A and B and the catalogue B and C,
      // the result is A and B from the service and C from the catalogue.
      if (names.insert(entry.manifest.name).second) offers.push_back({std::move(entry), "service"});
    }
  }
  // The built-in catalogue is used only when no address is configured; a configured one that fails
  // adds nothing.
  auto entries = catalogue ? catalogue->Entries(deadline) : speech_models::BuiltInCatalogue();
  for (auto& entry : entries) {
    if (names.insert(entry.manifest.name).second) offers.push_back({std::move(entry), "catalogue"});
  }
  std::lock_guard lock(mu_);
  offers_ = offers;
  offers_at_ = std::chrono::steady_clock::now();
  return offers;
}

// Uses the kept offers while they are fresh. A name missing there, or an emptied list, leads to a
// new fetch, which happens after the lock is released because `FetchOffers` takes it too.
std::optional<ModelDownloads::Offer> ModelDownloads::FindOffer(const std::string& name) {
  {
    std::lock_guard lock(mu_);
    if (std::chrono::steady_clock::now() - offers_at_ < options_.offers_kept) {
      for (const auto& o : offers_) {
        if (o.entry.manifest.name == name) return o;
      }
    }
  }
  for (auto& o : FetchOffers()) {
    if (o.entry.manifest.name == name) return o;
  }
  return std::nullopt;
}

ojson ModelDownloads::List() {
  const auto offers = FetchOffers();
  ojson installed = ojson::array();
  for (const auto& model : speech_models::ModelStore(options_.store_root).List()) {
    installed.push_back(ModelJson(model.manifest));
  }
  ojson available = ojson::array();
  for (const auto& o : offers) {
    ojson item = ModelJson(o.entry.manifest);
    item["url"] = o.entry.url;
    item["source"] = o.source;
    available.push_back(std::move(item));
  }
  // Stays JSON null when nothing is running.
  ojson download = nullptr;
  {
    std::lock_guard lock(mu_);
    if (running_) {
      download = ojson{{"name", running_->name},
                       {"state", running_->last.state},
                       {"received", running_->last.received},
                       {"total", running_->last.total}};
    }
  }
  ojson out;
  out["installed"] = std::move(installed);
  out["available"] = std::move(available);
  out["download"] = std::move(download);
  return out;
}

Status ModelDownloads::Download(const std::string& name, Reporter reporter) {
  // Must be called with `mu_` held. It gives an answer when the request is already settled, and
  // nothing when a new download may start. The reporter is moved only when the same model is
  // running, so it is still intact for the start below.
  const auto busy = [&]() -> std::optional<Status> {
    if (stopped_) return Status(Error("Загрузка моделей остановлена"));
    if (!running_) return std::nullopt;
    if (running_->name != name) return Status(Error("Модель уже загружается"));
    running_->reporter = std::move(reporter);  // the asking connection hears the rest
    return Status();
  };
  {
    std::lock_guard lock(mu_);
    if (auto answer = busy()) return *answer;
  }
  auto offer = FindOffer(name);
  if (!offer) return Error("Модель «" + name + "» не найдена в каталоге");

  // Declared before the lock guard so that it is destroyed after it. The old worker may still need
  // `mu_`, so joining it with the lock held could deadlock.
  std::jthread previous;  // joined once the lock is released
  std::lock_guard lock(mu_);
  if (auto answer = busy()) return *answer;  // another request started one meanwhile
  running_.emplace();
  running_->name = name;
  running_->reporter = std::move(reporter);
  running_->last = DownloadReport{name, "downloading", 0, offer->entry.manifest.archive_size, 0, std::nullopt, {}};
  Log().WithFields({{"model", name}, {"url", offer->entry.url}, {"source", offer->source}})
      .Info("Speech model download started");
  // The last download's worker has cleared `running_`: it has ended or is about to.
  previous = std::move(worker_);
  // The token comes from the running download's own stop source, which is what `Cancel` and `Stop`
  // signal. It stays valid after `Run` clears `running_`.
  worker_ = std::jthread([this, offer = std::move(*offer), stop = running_->stop.get_token()](std::stop_token) mutable {
    Run(std::move(offer), stop);
  });
  return {};
}

void ModelDownloads::Run(Offer offer, std::stop_token stop) {
  const std::string name = offer.entry.manifest.name;
  speech_models::ModelStore store(options_.store_root);
  speech_models::InstallOptions install;
  install.keep_archive = false;
  speech_models::ModelInstaller installer(store, options_.check, install);
  speech_models::InstallSource source;
  source.location = offer.entry.url;
  source.sha256 = offer.entry.manifest.archive_sha256;
  source.manifest = offer.entry.manifest;

  std::string last_state;
  auto last_sent = std::chrono::steady_clock::time_point();
  const auto progress = [&](const speech_models::InstallProgress& p) {
    if (p.stage == Stage::kDone) return;  // told once the outcome is known
    const std::string state = StateOf(p.stage);
    const auto now = std::chrono::steady_clock::now();
    const bool changed = state != last_state;
    DownloadReport r{name, state, p.done, p.total, p.bytes_per_second, p.seconds_left, {}};
    {
      // The latest figures are stored even when the report is then held back, so `List` shows
      // current progress.
      std::lock_guard lock(mu_);
      if (running_) running_->last = r;
    }
    // With a gap of 200 ms, reports of one stage at 0, 120 and 210 ms send the first and third. A
    // new stage at 250 ms is sent at once.
    if (!changed && now - last_sent < options_.report_gap) return;
    last_state = state;
    last_sent = now;
    Report(r);
  };
  const auto outcome = installer.Install(source, progress, stop);

  DownloadReport end{name, {}, 0, 0, 0, std::nullopt, {}};
  Reporter reporter;
  {
    std::lock_guard lock(mu_);
    if (running_) {
      end.received = running_->last.received;
      end.total = running_->last.total;
      reporter = std::move(running_->reporter);
    }
    running_.reset();  // a download may start again as soon as this one is told
    if (outcome.failure == speech_models::InstallFailure::kChecksum) offers_.clear();  // ask again next time
    // `Stop` sets the flag under this same mutex, so a stopped download ends here without a last
    // report.
    if (stopped_) return;
  }
  if (outcome.ok()) {
    end.state = "done";
    // When the archive size is known, the last report shows it as both received and total,
    // whatever the last progress said. With size 0 the last progress figures are kept.
    if (offer.entry.manifest.archive_size > 0) end.received = end.total = offer.entry.manifest.archive_size;
    Log().WithFields({{"model", name}, {"folder", outcome.model->folder.string()}}).Info("Speech model installed");
  } else if (outcome.failure == speech_models::InstallFailure::kCancelled) {
    end.state = "cancelled";
    Log().WithFields({{"model", name}}).Info("Speech model download cancelled");
  } else {
    end.failure = DownloadFailureText(outcome);
    Log().WithFields({{"model", name}, {"error", outcome.message}}).Error("Speech model download failed");
  }
  if (reporter) reporter(end);
}

void ModelDownloads::Report(const DownloadReport& report) {
  Reporter reporter;
  {
    std::lock_guard lock(mu_);
    if (!running_ || stopped_) return;
    // Copied under the lock and called outside it, so a reporter that calls back into this object,
    // for example `Cancel`, does not block on `mu_`.
    reporter = running_->reporter;
  }
  if (reporter) reporter(report);
}

// Only asks for the stop and returns. `running_` stays set until the worker has ended the install,
// and until then other models are refused. A name that is not running is ignored.
void ModelDownloads::Cancel(const std::string& name) {
  std::lock_guard lock(mu_);
  if (running_ && running_->name == name) running_->stop.request_stop();
}

void ModelDownloads::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    if (running_) running_->stop.request_stop();
  }
  // Joined without the lock, because the worker takes `mu_` to finish. It must not be called from
  // a reporter, which runs on the worker itself and cannot join its own thread.
  if (worker_.joinable()) worker_.join();
}

}  // namespace kelvoran::local
