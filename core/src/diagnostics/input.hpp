#pragma once
// The request for the diagnosis of one compared pair. Everything is borrowed
// read-only from the caller, who owns it for the duration of the call.
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "compare.hpp"
#include "diagnostics/planes.hpp"
#include "diagnostics/diagnostics_settings.hpp"
#include "hotspots.hpp"
#include "measures.hpp"

namespace quorvex::diagnostics {

class HeadStart;

struct DiagnoseInput {
  ImageRef baseline;  // the decoded baseline, 8-bit RGBA or HDR
  ImageRef capture;   // the decoded capture, same kind and size
  const report::Properties* baseline_properties = nullptr;  // all-black / all-white flags
  const report::Properties* capture_properties = nullptr;   // flags and the counts met at decoding
  const compare::Comparison& comparison;                    // the pair's FLIP comparison
  compare::HdrConfig compare_options{};                     // settings the pair was compared with
  std::span<const report::Hotspot> entry_hotspots{};        // the entry's hotspots, in order
  DiagnosticsConfig settings{};
  hotspots::Settings hotspot_settings{};  // the run's hotspots, hotspot_threshold, hotspot_min_share
  std::optional<std::filesystem::path> capture_path{};  // needed for the non-finite map
  std::span<const uint8_t> capture_bytes{};             // the capture as read, when it was; else read from the path
  std::optional<std::filesystem::path> output_dir{};  // no image is written without it
  std::string image_dir{};                            // the entry's name followed by ".d"
  std::optional<bool> bit_identical{};                // only true counts
  HeadStart* head_start = nullptr;                    // measurements started ahead, when any
  // The comparison is the 8-bit capture's own, against the baseline with
  // compare_options and no mask: exactly what a rerun of the capture unchanged gives.
  bool plain_comparison = false;
};

}  // namespace quorvex::diagnostics
