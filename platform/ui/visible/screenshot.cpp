// nimbo-screenshot: takes a picture of the X screen (or of one rectangle of it) into a PNG file and says what it
// shows, for the tests of the visible back end and the pictures of the README.
//
//   nimbo-screenshot OUT.png [--rect X,Y,W,H] [--previous PREV.png]
//
// Prints one line "colours=N same=yes|no|-": N the distinct colours seen (1 for a blank screen; counted up to
// 4096), same whether the picture equals PREV.png pixel for pixel ("-" without --previous). Exit 0 on success,
// 1 when the display cannot be opened or a file cannot be read or written (the reason on stderr).
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: nimbo-screenshot OUT.png [--rect X,Y,W,H] [--previous PREV.png]\n");
    return 1;
  }
  const std::string out = argv[1];
  std::string previous;
  int x = 0, y = 0, w = -1, h = -1;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--previous") {
      previous = argv[i + 1];
    } else if (option == "--rect" && std::sscanf(argv[i + 1], "%d,%d,%d,%d", &x, &y, &w, &h) == 4) {
    } else {
      std::fprintf(stderr, "nimbo-screenshot: unknown option '%s'\n", option.c_str());
      return 1;
    }
  }
  if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) {
    std::fprintf(stderr, "nimbo-screenshot: no display (DISPLAY is not set)\n");
    return 1;
  }
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  QGuiApplication app(argc, argv);
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) {
    std::fprintf(stderr, "nimbo-screenshot: the display has no screen\n");
    return 1;
  }
  const QImage image = screen->grabWindow(0, x, y, w, h).toImage().convertToFormat(QImage::Format_RGB32);
  if (image.isNull() || !image.save(QString::fromStdString(out), "PNG")) {
    std::fprintf(stderr, "nimbo-screenshot: cannot write '%s'\n", out.c_str());
    return 1;
  }
  std::set<QRgb> colours;
  for (int row = 0; row < image.height() && colours.size() < 4096; ++row) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(row));
    for (int col = 0; col < image.width() && colours.size() < 4096; ++col) colours.insert(line[col]);
  }
  std::string same = "-";
  if (!previous.empty()) {
    QImage before;
    if (!before.load(QString::fromStdString(previous))) {
      std::fprintf(stderr, "nimbo-screenshot: cannot read '%s'\n", previous.c_str());
      return 1;
    }
    same = before.convertToFormat(QImage::Format_RGB32) == image ? "yes" : "no";
  }
  std::printf("colours=%zu same=%s\n", colours.size(), same.c_str());
  return 0;
}
