// ModelDownloads: the desktop program's speech models, for the page — the
// models installed in the program's store, the ones that can be downloaded
// (the deployment's own service first, then the catalogue), and the one
// download that may run at a time, installed on a worker of its own.
//
// A download reports its stages and progress (at most one report per report
// gap, plus every change of stage) and ends with "done", "cancelled" or a
// failure in the user's words. A cancelled download keeps what it received,
// and the next download of that model resumes there.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/result.hpp"
#include "speech_models/model_installer.hpp"

namespace kelvoran::local {

struct ModelDownloadsOptions {
  std::filesystem::path store_root;
  // Tries an unpacked model before it is installed.
  speech_models::ModelCheck check;
  // The deployment's service's API address ("https://api.example.org"), asked
  // at each look (the settings may change); empty: no service is asked.
  std::function<std::string()> service_address;
  // The address of a catalogue in the service's format; empty: the built-in one.
  std::string catalogue_url;
  // How long a catalogue may take to come; one that does not is left out.
  std::chrono::milliseconds fetch_limit{5000};
  // The least time between two progress reports of one stage.
  std::chrono::milliseconds report_gap{200};
  // How long the offers of the last look are used to start a download.
  std::chrono::milliseconds offers_kept{60000};
};

// One report of a download, for the page.
struct DownloadReport {
  std::string name;
  // "downloading", "verifying", "unpacking", "checking", "done", "cancelled";
  // empty for a failure.
  std::string state;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  double bytes_per_second = 0;
  std::optional<double> seconds_left;
  std::string failure;  // the reason, in Russian, when the download failed
};

class ModelDownloads {
 public:
  using Reporter = std::function<void(const DownloadReport&)>;

  explicit ModelDownloads(ModelDownloadsOptions options);
  ~ModelDownloads();
  ModelDownloads(const ModelDownloads&) = delete;
  ModelDownloads& operator=(const ModelDownloads&) = delete;

  // {"installed": [...], "available": [...], "download": {...} | null}. Waits
  // for the catalogues, each at most the fetch limit.
  nlohmann::ordered_json List();

  // Starts downloading the offer named `name`, reporting to `reporter`; for
  // the model already being downloaded, `reporter` becomes its receiver. The
  // error (in Russian) when another model is being downloaded or none of that
  // name is offered.
  Status Download(const std::string& name, Reporter reporter);

  // Stops the download of `name`, if it runs; it ends with "cancelled".
  void Cancel(const std::string& name);

  // Stops the running download and waits for its worker; no report follows.
  void Stop();

 private:
  struct Offer {
    speech_models::CatalogueEntry entry;
    std::string source;  // "service" or "catalogue"
  };
  struct Running {
    std::string name;
    Reporter reporter;
    DownloadReport last;
    std::stop_source stop;
  };

  std::vector<Offer> FetchOffers();
  std::optional<Offer> FindOffer(const std::string& name);
  void Run(Offer offer, std::stop_token stop);
  void Report(const DownloadReport& report);

  ModelDownloadsOptions options_;
  std::mutex mu_;
  std::optional<Running> running_;
  std::vector<Offer> offers_;  // of the last look
  std::chrono::steady_clock::time_point offers_at_;
  bool stopped_ = false;
  std::jthread worker_;  // the running download's, or the last one's
};

// The user's words for why an install failed.
std::string DownloadFailureText(const speech_models::InstallOutcome& outcome);

}  // namespace kelvoran::local
