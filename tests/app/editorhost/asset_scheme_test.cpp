#include "editorhost/asset_scheme.h"

#include <gtest/gtest.h>

#include <QImage>
#include <filesystem>
#include <fstream>

#include "app/app_test_support.h"
#include "foundation/app_identity.h"
#include "foundation/tag_icons.h"

namespace kivo {
namespace {
namespace fs = std::filesystem;

void write(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

class AssetSchemeTest : public test::EnvironmentTest {
 protected:
  AssetSchemeTest() {
    make();
    const fs::path editor = temp_.path() / "Editor";
    write(editor / "index.html", "<!doctype html><title>page</title>");
    write(editor / "app.js", "console.log(1)");
    write(editor / "blob.xyz", "??");
    fs::create_directories(editor / "fonts");
    write(temp_.path() / "outside" / "secret.txt", "secret");
    fs::create_symlink(temp_.path() / "outside" / "secret.txt", editor / "escape.txt");
    sources_.root = AssetSources::canonicalRoot(editor);
    sources_.attachments.emplace(paths_, environment_->database());
    sources_.tagIconResources = fs::path(KIVO_TEST_DATA) / "fixtures" / "tagicons";

    noteId_ = insert("# Note\n");
    const fs::path folder = sources_.attachments->files.noteFolder(noteId_);
    for (const char* name : {"page.html", "tool.js", "feed.xml", "art.svgz", "art.svg", "photo.png",
                             "my file.pdf", "main.cpp"})
      write(folder / name, std::string("bytes of ") + name);
  }

  AssetResponse get(const std::string& url, const char* method = "GET") {
    return assetResponse(sources_, QUrl(QString::fromStdString(url)), method);
  }
  std::string attachmentURL(const std::string& name) {
    return "morvelin-asset://attachment/" + noteId_ + "/" + name;
  }

  AssetSources sources_;
  std::string noteId_;
};

TEST_F(AssetSchemeTest, PageResourcesStayInsideTheirFolder) {
  struct Case {
    std::string url;
    int status;
    std::string type;
  };
  const std::string html = "text/html; charset=utf-8";
  const std::string plain = "text/plain; charset=utf-8";
  const Case cases[] = {
      {"morvelin-asset://editor", 200, html},
      {"morvelin-asset://editor/", 200, html},
      {"morvelin-asset://EDITOR/index.html", 200, html},
      {"morvelin-asset://editor/app.js", 200, "text/javascript; charset=utf-8"},
      {"morvelin-asset://editor/blob.xyz", 200, "application/octet-stream"},
      {"morvelin-asset://editor//", 404, plain},
      {"morvelin-asset://editor/fonts", 404, plain},
      {"morvelin-asset://editor/fonts/", 404, plain},
      {"morvelin-asset://editor/missing.css", 404, plain},
      {"morvelin-asset://editor/..%2F..%2Fetc%2Fpasswd", 404, plain},
      {"morvelin-asset://editor/%2E%2E/outside/secret.txt", 404, plain},
      {"morvelin-asset://editor/escape.txt", 404, plain},
      {"morvelin-asset://other/index.html", 404, plain},
      {"https://editor/index.html", 404, plain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const AssetResponse response = get(c.url);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.headers.at("Content-Type"), c.type);
    EXPECT_EQ(response.headers.at("Cache-Control"), "no-cache");
    EXPECT_EQ(response.headers.at("Content-Security-Policy"),
              editorHeaders().at("Content-Security-Policy"));
    if (c.status == 404) {
      EXPECT_FALSE(response.body.has_value());
      EXPECT_EQ(response.headers.at("Content-Length"), "0");
    } else {
      ASSERT_TRUE(response.body.has_value());
      EXPECT_EQ(response.headers.at("Content-Length"), std::to_string(response.body->size()));
    }
  }
  const AssetResponse channel = get("morvelin-asset://editor/qwebchannel.js");
  EXPECT_EQ(channel.status, 200);
  EXPECT_NE(channel.body->find("QWebChannel"), std::string::npos);
  const AssetResponse index = get("morvelin-asset://editor/");
  EXPECT_EQ(*index.body, "<!doctype html><title>page</title>");
  const AssetResponse head = get("morvelin-asset://editor/index.html", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_FALSE(head.body.has_value());
  EXPECT_EQ(head.headers.at("Content-Length"), std::to_string(index.body->size()));
}

TEST_F(AssetSchemeTest, AttachmentsNeverRunAsActiveContent) {
  struct Case {
    std::string name;
    int status;
    std::string type;
  };
  const std::string plain = "text/plain; charset=utf-8";
  const Case cases[] = {
      {"page.html", 200, plain},       {"tool.js", 200, plain},
      {"feed.xml", 200, plain},        {"art.svgz", 200, plain},
      {"main.cpp", 200, plain},        {"art.svg", 200, "image/svg+xml"},
      {"photo.png", 200, "image/png"}, {"my%20file.pdf", 200, "application/pdf"},
      {"missing.png", 404, plain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AssetResponse response = get(attachmentURL(c.name));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.headers.at("Content-Type"), c.type);
    EXPECT_EQ(response.headers.at("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(response.headers.at("Content-Security-Policy"),
              "default-src 'none'; img-src 'self'; media-src 'self'; style-src 'unsafe-inline'; "
              "sandbox");
    if (c.status == 200) {
      EXPECT_TRUE(response.headers.count("Last-Modified"));
      const std::string& date = response.headers.at("Last-Modified");
      EXPECT_EQ(date.substr(date.size() - 4), " GMT");
    }
  }
  EXPECT_EQ(*get(attachmentURL("my%20file.pdf")).body, "bytes of my file.pdf");

  const AssetResponse head = get(attachmentURL("photo.png"), "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_FALSE(head.body.has_value());
  EXPECT_EQ(head.headers.at("Content-Length"),
            std::to_string(std::string("bytes of photo.png").size()));

  // One path component, three, or a note that does not exist: nothing.
  const std::string base = "morvelin-asset://attachment/";
  for (const std::string& url : std::vector<std::string>{
           base + noteId_, base + noteId_ + "/a/photo.png", base + "nobody/photo.png",
           base + noteId_ + "/..%2F..%2FLibrary.sqlite"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(get(url).status, 404);
  }
  const auto address =
      parseAssetAttachmentURL(QUrl(QString::fromStdString(attachmentURL("my%20file.pdf"))));
  ASSERT_TRUE(address);
  EXPECT_EQ(address->fileName, "my file.pdf");
  EXPECT_EQ(address->noteId, noteId_);
}

TEST_F(AssetSchemeTest, TagIconsAreRenderedOnceForSymbolsOfTheTable) {
  const int before = tagIconRenderCount();
  const AssetResponse icon = get("morvelin-asset://tagcon/v2/star.fill.png");
  ASSERT_EQ(icon.status, 200);
  EXPECT_EQ(icon.headers.at("Content-Type"), "image/png");
  EXPECT_EQ(icon.headers.at("Cache-Control"), "max-age=31536000, immutable");
  QImage image;
  ASSERT_TRUE(image.loadFromData(QByteArray::fromStdString(*icon.body), "PNG"));
  EXPECT_EQ(image.size(), QSize(192, 192));
  // Drawn pixels are black, the rest transparent.
  const QColor centre = image.pixelColor(96, 96);
  EXPECT_EQ(centre.alpha(), 255);
  EXPECT_EQ(centre.rgb() & 0xffffff, 0u);
  EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);

  EXPECT_EQ(get("morvelin-asset://tagcon/v2/star.fill.png").body, icon.body);
  EXPECT_EQ(tagIconRenderCount(), before + 1);
  EXPECT_FALSE(get("morvelin-asset://tagcon/v2/star.fill.png", "HEAD").body.has_value());

  for (const char* url :
       {"morvelin-asset://tagcon/v2/Star.png", "morvelin-asset://tagcon/v2/a..b.png",
        "morvelin-asset://tagcon/v1/star.png", "morvelin-asset://tagcon/v2/.png",
        "morvelin-asset://tagcon/v2/unknown.png", "morvelin-asset://tagcon/v2/broken.png",
        "morvelin-asset://tagcon/v2/star.fill.svg"}) {
    SCOPED_TRACE(url);
    const AssetResponse response = get(url);
    EXPECT_EQ(response.status, 404);
    EXPECT_FALSE(response.body.has_value());
  }
}

// Decrypted bytes of one locked note, handed out later, as a decryption would.
class HeldLockedAttachments final : public LockedAttachmentProviding {
 public:
  explicit HeldLockedAttachments(std::string lockedNote) : lockedNote_(std::move(lockedNote)) {}
  bool isNoteLocked(const std::string& noteId) const override { return noteId == lockedNote_; }
  void attachmentData(const std::string&, const std::string& fileName,
                      std::function<void(std::optional<std::string>)> done) override {
    waiting.push_back([done, fileName] {
      done(fileName == "secret.html" ? std::optional<std::string>("<b>decrypted</b>")
                                     : std::nullopt);
    });
  }
  void thumbnailData(const std::string&, const std::string&, bool,
                     std::function<void(std::optional<std::string>)> done) override {
    waiting.push_back([done] { done(std::nullopt); });
  }
  std::vector<std::function<void()>> waiting;

 private:
  std::string lockedNote_;
};

TEST_F(AssetSchemeTest, AttachmentsOfLockedNotesComeOnlyFromMemoryAndAreNeverKept) {
  const std::string locked = insert("Locked\n");
  auto held = std::make_shared<HeldLockedAttachments>(locked);
  sources_.lockedAttachments = held;
  const QUrl secret(
      QString::fromStdString("morvelin-asset://attachment/" + locked + "/secret.html"));
  EXPECT_TRUE(isDeferredAssetRequest(sources_, secret));
  EXPECT_FALSE(
      isDeferredAssetRequest(sources_, QUrl(QString::fromStdString(attachmentURL("photo.png")))));
  // Reaching the synchronous path, a locked note's attachment is refused.
  const AssetResponse refused = assetResponse(sources_, secret, "GET");
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.headers.at("Cache-Control"), "no-store");

  std::vector<AssetResponse> answers;
  for (const char* name : {"secret.html", "missing.png"})
    deferredAssetResponse(
        sources_,
        QUrl(QString::fromStdString("morvelin-asset://attachment/" + locked + "/" + name)), "GET",
        [&](AssetResponse response) { answers.push_back(std::move(response)); });
  deferredAssetResponse(
      sources_,
      QUrl(QString::fromStdString("morvelin-asset://thumbnail/" + locked + "/secret.html?icon")),
      "HEAD", [&](AssetResponse response) { answers.push_back(std::move(response)); });
  EXPECT_TRUE(answers.empty());  // nothing until the bytes are there
  for (auto& answer : held->waiting) answer();
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].status, 200);
  EXPECT_EQ(answers[0].body, "<b>decrypted</b>");
  EXPECT_EQ(answers[0].headers.at("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(answers[0].headers.at("Cache-Control"), "no-store");
  EXPECT_EQ(answers[1].status, 404);
  EXPECT_EQ(answers[1].headers.at("Cache-Control"), "no-store");
  EXPECT_EQ(answers[2].status, 404);
  EXPECT_EQ(answers[2].headers.at("Cache-Control"), "no-store");
}

TEST(TagIconSet, EverySymbolTagsCanShowHasAnIcon) {
  AssetSources sources;
  sources.tagIconResources = coreResourceBundle().folder;
  for (const std::string& symbol : TagIcons::catalogue().allSymbols()) {
    SCOPED_TRACE(symbol);
    const auto png = tagIconData(
        sources, QUrl(QString::fromStdString("morvelin-asset://tagcon/v2/" + symbol + ".png")));
    ASSERT_TRUE(png.has_value());
    QImage image;
    ASSERT_TRUE(image.loadFromData(QByteArray::fromStdString(*png), "PNG"));
    EXPECT_EQ(image.width(), 192);
  }
}

}  // namespace
}  // namespace kivo
