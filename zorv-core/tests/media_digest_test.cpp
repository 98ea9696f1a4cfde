/*
 * Checks how a media file becomes a short text digest, from the file helpers up to the vision
 * models. The helper tests classify, hash, probe and cut frames from small samples, some made with
 * the real ffmpeg. The fixture runs digest_media against a temporary home, where a file is hashed,
 * looked up in the cache, described by a model or by its structure, and stored as a cache row and
 * a shared chunk. The cache goes by the hash, so a test that wants a model asked needs new
 * content. PATH and the working directory, which some tests change, belong to the whole process.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "core/home_layout.hpp"
#include "core/memory_text.hpp"
#include "media/media_digest.hpp"
#include "media/media_files.hpp"
#include "models_test_support.hpp"
#include "platform/file_lock.hpp"
#include "storage/common_ops.hpp"
#include "storage/db_router.hpp"
#include "storage/direct_connection.hpp"
#include "storage/sql_rows.hpp"
#include "storage/writer_queue.hpp"
#include "util/sha256.hpp"

namespace zorv::media {
namespace {

namespace fs = std::filesystem;
using models::ApiModelConfig;
using models::ComputeMode;
using models::LocalModelConfig;
using models::ModelConfig;
using test::TempDir;
using test::write_text;
using Json = nlohmann::json;

// An absolute path, so building the samples does not depend on PATH, which some tests point at a
// missing folder.
constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";

// True when ffmpeg exits with 0. `-y` lets it overwrite a file without asking, and `-v error`
// keeps its output to errors.
bool run_ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kFfmpeg, "-y", "-v", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::run_and_wait(argv) == 0;
}

// A 1024x300 PNG and an 8-second 1024x200 video, both wider than the keyframe width.
void make_png(const fs::path& p) {
  // `-frames:v 1` stops after one picture. A failed ASSERT leaves this helper alone, and the
  // calling test goes on without the file.
  ASSERT_TRUE(
      run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=1024x300", "-frames:v", "1", p.string()}));
}
void make_video(const fs::path& p) {
  // Eight seconds at 5 frames a second make 40 frames. The keyframe tests count on the length: one
  // frame every two seconds gives 4.
  ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=1024x200:rate=5", "-t", "8", "-c:v",
                          "mpeg4", "-f", "mp4", p.string()}));
}

// Reads the whole file as raw bytes, for comparing hashes and Base64 with values worked out in the
// test. A file that cannot be opened gives an empty string.
std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// ---------------------------------------------------------------- file helpers

TEST(MediaFiles, KindsAndBase64) {
  // The last extension decides, without regard to case: `archive.tar.gz` goes by `.gz`. A name
  // such as `.png` has no extension by the filesystem library's rule, so it is no image, and a
  // byte that is not UTF-8 must not break the lookup.
  const std::tuple<const char*, const char*> kinds[] = {
      {"photo.JPG", "image"},       {"a/b.webp", "image"},    {"clip.WebM", "video"},
      {"x.m4v", "video"},           {"song.flac", "audio"},   {"notes.pdf", "document"},
      {"README", "binary_media"},   {".png", "binary_media"}, {"archive.tar.gz", "binary_media"},
      {"bad.\xff", "binary_media"}, {"dot.", "binary_media"},
  };
  for (const auto& [name, kind] : kinds) EXPECT_EQ(classify_media_kind(name), kind) << name;

  // The lengths cover both paddings: one byte gives `Zg==`, two give `Zm8=`, three need none. The
  // last input ends in a zero byte, so its length is passed explicitly; a plain literal would stop
  // there.
  const std::tuple<std::string_view, std::string_view> b64[] = {
      {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {std::string_view("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [in, out] : b64) EXPECT_EQ(base64_encode(in), out);
}

TEST(MediaFiles, DataUrlsKeepOrderAndSkipLargeOrMissingImages) {
  TempDir t;
  write_text(t.path() / "a.gif", "GIF");
  write_text(t.path() / "b.tiff", "TIF");
  // The limit is inclusive: a file of just that size is kept, and one byte more is left out.
  write_text(t.path() / "exact.png", std::string(kDataUrlImageLimit, 'x'));
  write_text(t.path() / "over.png", std::string(kDataUrlImageLimit + 1, 'x'));
  const std::vector<fs::path> paths = {t.path() / "a.gif", t.path() / "missing.png",
                                       t.path() / "over.png", t.path() / "b.tiff",
                                       t.path() / "exact.png"};
  const auto urls = image_data_url(paths);
  ASSERT_EQ(urls.size(), 3u);
  EXPECT_EQ(urls[0], "data:image/gif;base64,R0lG");
  // The type follows the extension, and .tiff ends up as image/jpeg.
  EXPECT_EQ(urls[1], "data:image/jpeg;base64,VElG");
  EXPECT_TRUE(urls[2].starts_with("data:image/png;base64,eHh4"));
  // Base64 turns 3 bytes into 4 characters, so this sum is exact as long as the limit divides by
  // 3; otherwise one more padded group would follow.
  EXPECT_EQ(urls[2].size(),
            std::string("data:image/png;base64,").size() + kDataUrlImageLimit / 3 * 4);
}

TEST(MediaFiles, HashIsByContentUpTo8MiBThenByPathSizeAndTime) {
  TempDir t;
  const std::string exact(kHashReadLimit, 'z');
  write_text(t.path() / "a.png", exact);
  write_text(t.path() / "b.jpeg", exact);
  const auto a = media_content_hash(t.path() / "a.png");
  ASSERT_TRUE(a);
  // The hash is the first 32 of the 64 hex digits of the SHA-256.
  EXPECT_EQ(*a, util::sha256_hex(exact).substr(0, 32));
  EXPECT_EQ(media_content_hash(t.path() / "b.jpeg").value(), *a);

  write_text(t.path() / "big.mp4", exact + "!");
  const fs::path absolute = t.path() / "big.mp4";
  const auto cwd = fs::current_path();
  // The bare name resolves from inside this folder. The old directory is restored before an ASSERT
  // can end the test early, or later tests would run from here.
  fs::current_path(t.path());
  const auto relative = media_content_hash("big.mp4");
  fs::current_path(cwd);
  const auto abs_hash = media_content_hash(absolute).value();
  ASSERT_TRUE(relative);
  // Past the limit the path enters the hash as given, so two spellings of the same file hash
  // differently.
  EXPECT_NE(*relative, abs_hash);
  EXPECT_EQ(abs_hash.size(), 32u);
  // Bytes, path and size stay the same; the time alone must change the hash.
  fs::last_write_time(absolute, fs::last_write_time(absolute) - std::chrono::hours(1));
  EXPECT_NE(media_content_hash(absolute).value(), abs_hash);

  const auto missing = media_content_hash(t.path() / "gone.png");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CoreError::Kind::Io);
}

TEST(MediaFiles, KeyframesAndProbeWithTheRealPrograms) {
  TempDir t;
  make_png(t.path() / "shot.png");
  make_video(t.path() / "clip.mp4");

  const auto png = probe_media_info(t.path() / "shot.png");
  ASSERT_TRUE(png);
  EXPECT_NE(png->find("codec_name=png | codec_type=video | width=1024 | height=300"),
            std::string::npos)
      << *png;
  // A missing file and a file that is no media both give an empty answer.
  EXPECT_FALSE(probe_media_info(t.path() / "nothing.png"));
  write_text(t.path() / "notes.txt", "plain words\n");
  EXPECT_FALSE(probe_media_info(t.path() / "notes.txt"));

  // An upper-case JPG and other files already in the folder are not frames.
  write_text(t.path() / "one" / "OLD.JPG", "x");
  write_text(t.path() / "one" / "notes.txt", "x");
  // A limit of 0 still gives one frame.
  const auto one = extract_video_keyframes(t.path() / "clip.mp4", t.path() / "one", "mov", 0);
  EXPECT_EQ(one, (std::vector<fs::path>{t.path() / "one" / "frame_01.jpg"}));

  // Ten frames are allowed, but the clip's length yields fewer.
  const auto many = extract_video_keyframes(t.path() / "clip.mp4", t.path() / "many", "mov", 10);
  ASSERT_EQ(many.size(), 4u);  // one frame every two seconds of eight
  for (const auto& frame : many) {
    // The source is 1024 wide, so a width of 768 shows that the frame was scaled down.
    const auto info = probe_media_info(frame).value_or("");
    EXPECT_NE(info.find("width=768"), std::string::npos) << info;
  }
  EXPECT_EQ(many.front().filename(), "frame_01.jpg");
  EXPECT_EQ(many.back().filename(), "frame_04.jpg");

  // Input without a picture gives an empty list.
  EXPECT_TRUE(extract_video_keyframes(t.path() / "notes.txt", t.path() / "bad", "mov", 2).empty());
  // The programs are found through PATH; without them both functions answer with nothing. The
  // change lasts to the end of the scope, so these checks come last.
  const test::ScopedEnv no_path("PATH", "/nonexistent");
  EXPECT_TRUE(extract_video_keyframes(t.path() / "clip.mp4", t.path() / "none", "mov", 2).empty());
  EXPECT_FALSE(probe_media_info(t.path() / "shot.png"));
}

// A file named like a video that is a playlist would make ffmpeg read the video it names, here
// one inside an isolated project. Only the named file is read: the formats that refer to other
// files are refused, by the probe and by ffmpeg itself.
TEST(MediaFiles, PlaylistsAndReferenceFormatsAreRefused) {
  TempDir t;
  make_video(t.path() / "clip.mp4");
  const fs::path hidden = t.path() / "nda" / "hidden.mp4";
  // The empty marker file is what makes `nda` an isolated project.
  write_text(t.path() / "nda" / ".zorv" / "isolated", "");
  make_video(hidden);
  // The HLS and the .mkv case name the hidden video by its absolute path, the concat.mp4 case
  // relative to the playlist's folder.
  const std::string playlists[][2] = {
      {"hls.mp4", "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXTINF:8.0,\n" +
                      hidden.string() + "\n#EXT-X-ENDLIST\n"},
      {"concat.mp4", "ffconcat version 1.0\nfile 'nda/hidden.mp4'\n"},
      {"list.mkv", "ffconcat version 1.0\nfile '" + hidden.string() + "'\n"},
  };
  for (const auto& [name, text] : playlists) {
    SCOPED_TRACE(name);
    const fs::path file = t.path() / name;
    write_text(file, text);
    const auto format = probe_media_format(file);
    // A refusal is an error, unlike the missing file and the missing program further down, which
    // give a successful result with no format in it.
    ASSERT_FALSE(format);
    EXPECT_EQ(format.error().message(),
              "Invalid configuration: Media file '" + file.string() +
                  "' is not in an accepted container format (mov,matroska,avi,wav,mp3,ogg,flac,"
                  "png_pipe,gif,jpeg_pipe,bmp_pipe,webp_pipe); playlists and formats that refer "
                  "to other files are refused");
    EXPECT_FALSE(probe_media_info(file));
    // Forced to the container its name suggests, the playlist is no such file.
    EXPECT_TRUE(extract_video_keyframes(file, t.path() / "out", "mov", 2).empty());
    // Naming the playlist formats outright must not help either. The hidden video is real and
    // readable, so the empty list comes from the refusal.
    EXPECT_TRUE(extract_video_keyframes(file, t.path() / "out", "hls", 2).empty());
    EXPECT_TRUE(extract_video_keyframes(file, t.path() / "out", "concat", 2).empty());
  }
  // The clip's format comes back as `mov`, the name that the keyframe calls above pass on to force
  // the container.
  EXPECT_EQ(probe_media_format(t.path() / "clip.mp4").value(), "mov");
  EXPECT_FALSE(probe_media_format(t.path() / "missing.mp4").value());
  const test::ScopedEnv no_path("PATH", "/nonexistent");
  EXPECT_FALSE(probe_media_format(t.path() / "clip.mp4").value());
}

// ---------------------------------------------------------------- the digest

class MediaDigest : public ::testing::Test {
 protected:
  // Building the router must not create shared.db: tests below check that the file is absent after
  // a refused digest.
  void SetUp() override {
    router_ = std::make_unique<storage::DbRouter>(core::HomeLayout(home_.path()));
  }
  // Ends model servers that a test started, after a failed ASSERT as well, since TearDown runs
  // then too.
  void TearDown() override { (void)models::stop_llama_servers(); }

  // The default config names no model to ask, so the digest is then the structural description.
  Result<MediaDigestResult> digest(const fs::path& file, const ModelConfig& config = {},
                                   std::optional<std::string> hint = std::nullopt) {
    return digest_media(home_.path(), *router_, config, file, hint);
  }

  // Reads through its own connection to the database file, apart from the router, and so sees what
  // was really committed. The SQL must give one row with an integer in its first column.
  std::int64_t count(const std::string& sql) {
    auto conn = storage::open_direct_connection(home_.path() / "shared.db").value();
    auto stmt = conn.prepare(sql).value();
    return storage::sql::single<std::int64_t>(stmt,
                                              [](storage::sql::RowReader& r) { return r.int64(0); })
        .value();
  }
  std::int64_t cache_rows() { return count("SELECT COUNT(*) FROM media_digests"); }
  std::int64_t media_chunks() {
    return count("SELECT COUNT(*) FROM chunks WHERE id LIKE 'media:%'");
  }

  // Media files lie outside the home. The router is declared last, so it is destroyed before the
  // folder that holds its database.
  TempDir home_, files_;
  std::unique_ptr<storage::DbRouter> router_;
};

// Builds the expected structural text. `extra` brings its own leading comma, as in `, 4 video
// keyframe(s) extracted, ...`, so an empty one leaves nothing behind.
std::string fallback(std::string_view name, std::string_view kind, std::uintmax_t size,
                     std::string_view extra) {
  return fmt::format(
      "Media '{}' ({}, {} bytes{}). Visual digest ready \u2014 attach active Vision GGUF model "
      "(Settings -> AI Models) or LM Studio vision model for full semantic pixel description.",
      name, kind, size, extra);
}

TEST_F(MediaDigest, ImageFallbackIsCachedAndStoredAsASharedChunk) {
  const auto png = files_.path() / "shot.png";
  make_png(png);
  const auto first = digest(png);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->cache_hit);
  EXPECT_EQ(first->media_kind, "image");
  // An image counts as one keyframe.
  EXPECT_EQ(first->keyframe_count, 1u);
  EXPECT_EQ(first->model_used, "structural_metadata");
  EXPECT_EQ(first->media_hash, util::sha256_hex(file_bytes(png)).substr(0, 32));
  const auto probe = probe_media_info(png).value();
  EXPECT_EQ(first->summary, fallback("shot.png", "image", fs::file_size(png), ", " + probe));
  EXPECT_EQ(first->approx_tokens, core::estimate_tokens(first->summary));

  auto store = router_->get_shared_store().value()->store;
  auto conn = storage::open_direct_connection(home_.path() / "shared.db").value();
  auto stmt = conn.prepare(
                      "SELECT doc_path, doc_hash, kind, content, agent_id, project_id, "
                      "visibility, token_count, metadata_json FROM chunks WHERE id = ?1")
                  .value();
  // The chunk id takes the first 12 digits of the 32-digit hash.
  ASSERT_TRUE(storage::sql::bind_all(stmt, "media:" + first->media_hash.substr(0, 12)));
  const auto row = storage::sql::single<std::vector<std::string>>(stmt, [](auto& r) {
    return std::vector<std::string>{r.text(0), r.text(1), r.text(2), r.text(3),
                                    r.text(4), r.text(5), r.text(6), std::to_string(r.int64(7)),
                                    r.text(8)};
  });
  ASSERT_TRUE(row) << row.error().message();
  // The row was gathered as text, the token count included, so one comparison covers all the
  // selected columns.
  EXPECT_EQ(
      *row,
      (std::vector<std::string>{
          "media://" + png.string(), first->media_hash, "doc", first->summary, "vovoreroder",
          "global", "shared", std::to_string(first->approx_tokens),
          R"({"keyframe_count":1,"media_kind":"image","model_used":"structural_metadata"})"}));

  // Again, and under another name: served from the cache without running any program.
  const test::ScopedEnv no_programs("PATH", "/nonexistent");
  // The copy has the same bytes and so the same hash, which is what the cache goes by; name and
  // extension play no part.
  fs::copy_file(png, files_.path() / "b.jpeg");
  for (const auto& again : {png, files_.path() / "b.jpeg"}) {
    const auto hit = digest(again);
    ASSERT_TRUE(hit);
    EXPECT_TRUE(hit->cache_hit);
    // The path comes from this request, not from the cached row.
    EXPECT_EQ(hit->file_path, again.string());
    EXPECT_EQ(hit->media_kind, "image");
    EXPECT_EQ(hit->summary, first->summary);
    EXPECT_EQ(hit->approx_tokens, first->approx_tokens);
    EXPECT_EQ(hit->keyframe_count, 1u);
  }
  // Three digests of the same bytes leave one row: a hit adds nothing.
  EXPECT_EQ(cache_rows(), 1);
}

TEST_F(MediaDigest, VideoKeyframesAreCountedAndRemoved) {
  const auto clip = files_.path() / "clip.mp4";
  make_video(clip);
  const auto r = digest(clip);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->media_kind, "video");
  EXPECT_EQ(r->keyframe_count, 4u);
  EXPECT_EQ(r->summary,
            fallback("clip.mp4", "video", fs::file_size(clip),
                     ", 4 video keyframe(s) extracted, " + probe_media_info(clip).value()));
  // The folder itself stays behind: is_empty would throw if it were gone.
  EXPECT_TRUE(fs::is_empty(home_.path() / "tmp_media"));
}

TEST_F(MediaDigest, APlaylistIsRefusedAndLeavesNoTrace) {
  const fs::path hidden = files_.path() / "nda" / "hidden.mp4";
  write_text(files_.path() / "nda" / ".zorv" / "isolated", "");
  make_video(hidden);
  const fs::path playlist = files_.path() / "screen.mp4";
  write_text(playlist, "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:8.0,\n" + hidden.string() +
                           "\n#EXT-X-ENDLIST\n");
  const auto r = digest(playlist);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Config);
  EXPECT_NE(r.error().message().find("is not in an accepted container format"), std::string::npos);
  // The refusal comes before the database is created. tmp_media may be absent or empty, and both
  // count as no trace.
  EXPECT_FALSE(fs::exists(home_.path() / "shared.db"));
  EXPECT_FALSE(fs::exists(home_.path() / "tmp_media") && !fs::is_empty(home_.path() / "tmp_media"));
}

// A digest killed mid-way leaves its keyframe folder; the next start removes it, and nothing
// else: not a folder a running digest holds, not what is not ours, not what a link leads to.
TEST_F(MediaDigest, StartUpSweepRemovesOnlyLeftoverKeyframeFolders) {
  const fs::path tmp = home_.path() / "tmp_media";
  // Keyframe folders are named by a lower-case UUID. `notes` and the upper-case UUID below do not
  // fit that form and have to stay.
  const std::string left = "0b8e6a52-5b1c-4a3e-9f1d-2c7b8e4f6a10";
  const std::string busy = "1c9f7b63-6c2d-4b4f-8a2e-3d8c9f5a7b21";
  const std::string linked = "2da08c74-7d3e-4c5a-9b3f-4e9da06b8c32";
  write_text(tmp / left / "frame_01.jpg", "frame");
  write_text(tmp / busy / "frame_01.jpg", "frame");
  write_text(tmp / "notes" / "keep.txt", "not ours");
  write_text(tmp / "ABCDEF00-0000-4000-8000-000000000000" / "keep.txt", "not ours");
  write_text(files_.path() / "outside" / "keep.jpg", "outside");
  fs::create_symlink(files_.path() / "outside", tmp / linked);
  platform::FileLock held;
  // Holding this lock is what marks a folder as in use by a running digest.
  ASSERT_TRUE(held.try_acquire(tmp / busy / ".keyframes.zorv-lock"));

  // The result counts the folders removed: `left` goes, `busy` is locked, and `linked` is a link.
  EXPECT_EQ(sweep_tmp_media(home_.path()), 1u);
  EXPECT_FALSE(fs::exists(tmp / left));
  EXPECT_TRUE(fs::exists(tmp / busy / "frame_01.jpg"));
  EXPECT_TRUE(fs::exists(tmp / "notes" / "keep.txt"));
  EXPECT_TRUE(fs::exists(tmp / "ABCDEF00-0000-4000-8000-000000000000" / "keep.txt"));
  // A link with a fitting name is neither removed nor followed, so the file behind it survives.
  EXPECT_TRUE(fs::is_symlink(tmp / linked));
  EXPECT_EQ(file_bytes(files_.path() / "outside" / "keep.jpg"), "outside");
  // Once the lock is free the folder is a leftover like the first, and its lock file goes with it.
  held.release();
  EXPECT_EQ(sweep_tmp_media(home_.path()), 1u);
  EXPECT_FALSE(fs::exists(tmp / busy));

  // A tmp_media that is itself a link is not swept through.
  fs::remove_all(tmp);
  // The folder behind the link has a fitting name and no lock, so it would be removed if the sweep
  // followed tmp_media.
  write_text(files_.path() / "elsewhere" / left / "frame_01.jpg", "frame");
  fs::create_symlink(files_.path() / "elsewhere", tmp);
  EXPECT_EQ(sweep_tmp_media(home_.path()), 0u);
  EXPECT_TRUE(fs::exists(files_.path() / "elsewhere" / left / "frame_01.jpg"));
}

TEST_F(MediaDigest, OddNamesAreLocalFiles) {
  // `-y.mp4` looks like an ffmpeg option and `http:x.png` like a web address. Both are made
  // through a full path, so the helpers are not misled, and are then digested by bare name from
  // inside their folder.
  make_video(files_.path() / "-y.mp4");
  make_png(files_.path() / "http:x.png");
  const auto cwd = fs::current_path();
  fs::current_path(files_.path());
  const auto video = digest("-y.mp4");
  const auto image = digest("http:x.png");
  // Restored before the first ASSERT, which could otherwise end the test with the process still in
  // this folder.
  fs::current_path(cwd);
  ASSERT_TRUE(video) << video.error().message();
  EXPECT_EQ(video->file_path, "-y.mp4");
  EXPECT_EQ(video->keyframe_count, 4u);
  EXPECT_NE(video->summary.find("codec_name=mpeg4"), std::string::npos) << video->summary;
  ASSERT_TRUE(image);
  EXPECT_EQ(image->media_kind, "image");
  EXPECT_NE(image->summary.find("codec_name=png"), std::string::npos) << image->summary;
}

TEST_F(MediaDigest, MissingFoldersAndDanglingLinksDoNotExist) {
  fs::create_directories(files_.path() / "folder.png");
  fs::create_symlink(files_.path() / "gone.png", files_.path() / "link.png");
  // Three ways to have no file: nothing there, a folder with an image's name, and a link to
  // nothing. All three get the same message.
  for (const auto& p :
       {files_.path() / "missing.png", files_.path() / "folder.png", files_.path() / "link.png"}) {
    const auto r = digest(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Invalid configuration: Media file '" + p.string() + "' does not exist");
  }
  EXPECT_FALSE(fs::exists(home_.path() / "shared.db"));
}

// A FIFO is never opened (that would wait for a writer) and a device is no media: both are
// named for what they are rather than reported missing.
TEST_F(MediaDigest, FifosAndDevicesAreNotRegularFiles) {
  ASSERT_EQ(::mkfifo((files_.path() / "pipe.mp4").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", files_.path() / "zero.mp4");
  // A device is reached through a link and directly: the type is judged after following links, and
  // a media extension does not help.
  for (const fs::path& p : {files_.path() / "pipe.mp4", files_.path() / "zero.mp4",
                            fs::path("/dev/zero"), fs::path("/dev/null")}) {
    const auto r = digest(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().message(),
              "Invalid configuration: Media file '" + p.string() + "' is not a regular file");
  }
  EXPECT_FALSE(fs::exists(home_.path() / "shared.db"));
}

TEST_F(MediaDigest, IsolatedProjectFilesLeaveNoTrace) {
  const auto project = files_.path() / "nda";
  write_text(project / ".zorv" / "isolated", "");
  write_text(project / "assets" / "secret.png", "not really a png");
  // The link lies outside the project, but what it points to is inside, so it is treated as
  // isolated too.
  fs::create_symlink(project / "assets" / "secret.png", files_.path() / "alias.png");
  write_text(files_.path() / "open.png", "an ordinary file");
  // An ordinary file goes first and leaves one row and one chunk, so the counts of 1 below show
  // both that storing works and that the isolated files added none.
  ASSERT_TRUE(digest(files_.path() / "open.png"));
  for (const auto& p : {project / "assets" / "secret.png", files_.path() / "alias.png"}) {
    const auto r = digest(p);
    ASSERT_TRUE(r);
    // Both paths hold the same bytes, so a hit on the second would mean that the first had been
    // cached.
    EXPECT_FALSE(r->cache_hit);
    EXPECT_EQ(r->model_used, "structural_metadata");
  }
  EXPECT_EQ(cache_rows(), 1);
  EXPECT_EQ(media_chunks(), 1);
}

// ---------------------------------------------------------------- vision routes

ModelConfig api_vision(const std::string& url, const std::string& model,
                       std::optional<std::string> key = std::nullopt) {
  ApiModelConfig api;
  api.endpoint_url = url;
  api.api_key = std::move(key);
  api.embed_model = "e";
  api.vision_model = model;
  // The middle value is the vision folder, left unset so that the API model is used.
  return ModelConfig{api, std::nullopt, false};
}

// Asks the stub for the last request it received: its path, its authorization and its body as a
// string. An empty answer means that none came.
Json last_request(std::uint16_t port) {
  return Json::parse(platform::http_get("http://127.0.0.1:" + std::to_string(port) + "/last",
                                        std::chrono::seconds(2))
                         ->body);
}

// nlohmann::json sorts object keys, so dump() gives a fixed text that can be compared with the
// request byte for byte.
Json expected_body(const std::string& model, const std::string& prompt, const std::string& url,
                   bool local) {
  Json body{{"max_tokens", 220},
            {"messages",
             {{{"content",
                {{{"text", prompt}, {"type", "text"}},
                 {{"image_url", {{"url", url}}}, {"type", "image_url"}}}},
               {"role", "user"}}}},
            {"model", model}};
  if (local) body["temperature"] = 0.1;
  return body;
}

const std::string kPromptStart = "Summarize this image concisely in under 140 words";

TEST_F(MediaDigest, ApiRouteRequestKeyAndEndpointForms) {
  test::StubServer stub;
  int n = 0;
  // Each call writes other bytes, since a repeated image would be served from the cache and never
  // reach the stub.
  const auto image = [&] {
    const auto p = files_.path() / ("img" + std::to_string(++n) + ".png");
    write_text(p, "image bytes " + std::to_string(n));
    return p;
  };

  const auto p1 = image();
  const auto r =
      digest(p1, api_vision(stub.url("/v1/"), "vision-ok", "k-1"), std::string("  error text "));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->model_used, "api:vision-ok");
  EXPECT_EQ(r->summary, "A login form with the error banner 'Invalid password'.");
  auto last = last_request(stub.port());
  // The trailing slash of the base goes, and the `/v1` already there is not doubled.
  EXPECT_EQ(last["path"], "/v1/chat/completions");
  EXPECT_EQ(last["authorization"], "Bearer k-1");
  // The hint goes in untrimmed: the space after `Focus:` and the hint's own two leading spaces
  // make the three seen here.
  const std::string prompt =
      kPromptStart +
      " for a software agent so it does not need raw media bytes. Extract any visible UI text, "
      "error messages, file names, objects, or state transitions. Focus:   error text ";
  EXPECT_EQ(last["body"].get<std::string>(),
            expected_body("vision-ok", prompt,
                          "data:image/png;base64," + base64_encode(file_bytes(p1)), false)
                .dump());

  // A base without "/v1" gains it; no key, no header; a blank hint adds no focus.
  const auto p2 = image();
  ASSERT_EQ(digest(p2, api_vision(stub.url("/root//"), "vision-ok"), std::string("  "))->model_used,
            "api:vision-ok");
  last = last_request(stub.port());
  EXPECT_EQ(last["path"], "/root/v1/chat/completions");
  EXPECT_TRUE(last["authorization"].is_null());
  EXPECT_TRUE(Json::parse(last["body"].get<std::string>())["messages"][0]["content"][0]["text"]
                  .get<std::string>()
                  .ends_with("state transitions."));

  // An error status, an empty answer or a reply without choices: the structural description.
  for (const char* model : {"http500", "vision-empty", "vision-nochoice"}) {
    // The model name selects the stub's reply, and each round needs an image of its own to get
    // past the cache.
    const auto p = image();
    const auto fb = digest(p, api_vision(stub.url(), model));
    ASSERT_TRUE(fb);
    EXPECT_EQ(fb->model_used, "structural_metadata") << model;
    // These bytes are no real image, so the probe may give nothing; the expected text allows for
    // either result.
    const auto probe = probe_media_info(p);
    EXPECT_EQ(fb->summary, fallback(p.filename().string(), "image", fs::file_size(p),
                                    probe ? ", " + *probe : ""));
  }

  // What the model says is redacted before it is measured, stored and returned.
  const auto secret = digest(image(), api_vision(stub.url(), "vision-secret"));
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->summary, "Screen shows OPENAI=[REDACTED] and [ESCAPED_BOUNDARY] then more");
  EXPECT_EQ(secret->approx_tokens, core::estimate_tokens(secret->summary));
}

TEST_F(MediaDigest, LocalRouteRunsTheVisionServer) {
  TempDir bin, vision;
  // Writes a `llama-server` script that runs the Python stub in the given chat mode and passes on
  // the arguments. `exec` replaces the shell, so the process started is the stub itself, with no
  // shell in between when it is stopped.
  const auto wrapper = [&](const std::string& mode) {
    write_text(bin.path() / "llama-server",
               "#!/bin/sh\nexec " + std::string(test::kPython) + " " +
                   (test::kFixtures / "stub_model_server.py").string() + " --chat-mode " + mode +
                   " \"$@\"\n");
    fs::permissions(bin.path() / "llama-server", fs::perms::owner_all);
  };
  wrapper("vision-ok");
  // The script's folder comes first, so its llama-server is found ahead of an installed one, while
  // the rest of PATH stays usable.
  const std::string search = bin.path().string() + ":" + std::getenv("PATH");
  const test::ScopedEnv path("PATH", search.c_str());
  const test::ScopedEnv home("HOME", home_.path().c_str());
  write_text(vision.path() / "model-q4.gguf", "GGUF");
  write_text(vision.path() / "mmproj-f16.gguf", "GGUF");
  write_text(files_.path() / "a.png", "image a");
  write_text(files_.path() / "b.png", "image b");
  write_text(files_.path() / "c.png", "image c");

  // The local folder wins over a configured API model.
  test::StubServer api;
  ModelConfig cfg = api_vision(api.url(), "vision-ok", "k-9");
  cfg.vision_path = vision.path();
  const auto r = digest(files_.path() / "a.png", cfg);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->model_used, "GGUF GPU (llama-server)");
  EXPECT_EQ(r->summary, "A login form with the error banner 'Invalid password'.");
  // The test does not choose the port, so it is read from the running server's entry.
  const auto port = models::vision_llama_servers().server->port;
  const auto last = last_request(port);
  EXPECT_EQ(last["path"], "/v1/chat/completions");
  EXPECT_TRUE(last["authorization"].is_null());
  const auto body = Json::parse(last["body"].get<std::string>());
  EXPECT_EQ(body["model"], "local-vision-gguf");
  EXPECT_EQ(body["temperature"], 0.1);
  EXPECT_EQ(body["max_tokens"], 220);
  // Nothing reached the API stub, so the local route was not a second try after the API.
  EXPECT_TRUE(last_request(api.port()).empty());

  // The server's error is no answer; a failed local route never tries the API.
  (void)models::stop_llama_servers();
  // The server has to be stopped before this: one still running would keep answering in the old
  // mode.
  wrapper("http500");
  ModelConfig cpu{LocalModelConfig{std::nullopt, std::nullopt, ComputeMode::CpuOnly}, vision.path(),
                  false};
  const auto failed = digest(files_.path() / "b.png", cpu);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->model_used, "structural_metadata");
  // The request did arrive, so the fallback comes from the error reply and not from a server that
  // failed to start.
  EXPECT_EQ(last_request(models::vision_llama_servers().server->port)["path"],
            "/v1/chat/completions");

  // A folder without a weight falls back; a vision path naming a file goes to the API.
  TempDir empty;
  cfg.vision_path = empty.path();
  // A vision folder rules out the API even when it holds no weight, as the API stub's empty record
  // confirms.
  EXPECT_EQ(digest(files_.path() / "c.png", cfg)->model_used, "structural_metadata");
  EXPECT_TRUE(last_request(api.port()).empty());
  cfg.vision_path = vision.path() / "model-q4.gguf";
  // New content once more: `c.png` has been digested already, and a cached answer would hide which
  // route is taken.
  write_text(files_.path() / "d.png", "image d");
  EXPECT_EQ(digest(files_.path() / "d.png", cfg)->model_used, "api:vision-ok");
}

}  // namespace
}  // namespace zorv::media
