// Draws the PNG images of resources/images, each at 32 x 32 and, for screens of device pixel
// ratio 2, at 64 x 64 as name@2x.png; and the program's icon at 32, 64 and 128 pixels, the
// sizes that reach an X11 window manager. Run it again after changing a picture:
//   iconpainter <output folder>
#include <QColor>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QString>

#include <cstdio>
#include <functional>

namespace {

constexpr int Size = 32;

// Draws in the coordinates of a `designSize` square, scaled to `pixels`.
bool paintImage(const QString &path, const std::function<void(QPainter &)> &draw, int pixels,
                int designSize = Size)
{
    QImage image(pixels, pixels, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.scale(qreal(pixels) / designSize, qreal(pixels) / designSize);
        draw(painter);
    }
    if (!image.save(path, "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

void drawOpenFolder(QPainter &p)
{
    const QColor edge(0x8a, 0x5a, 0x00);
    // Back of the folder with its tab.
    QPainterPath back;
    back.moveTo(3, 8);
    back.lineTo(12, 8);
    back.lineTo(14, 11);
    back.lineTo(26, 11);
    back.lineTo(26, 26);
    back.lineTo(3, 26);
    back.closeSubpath();
    p.setPen(QPen(edge, 1.2));
    p.setBrush(QColor(0xe0, 0xa8, 0x30));
    p.drawPath(back);
    // A sheet of paper sticking out.
    p.setPen(QPen(QColor(0x90, 0x90, 0x90), 1.0));
    p.setBrush(Qt::white);
    p.drawRect(QRectF(7, 5, 15, 14));
    // Front flap, opened towards the viewer.
    QPolygonF front;
    front << QPointF(7, 15) << QPointF(30, 15) << QPointF(26, 27) << QPointF(2, 27);
    p.setPen(QPen(edge, 1.2));
    p.setBrush(QColor(0xf8, 0xcc, 0x58));
    p.drawPolygon(front);
}

void drawFloppy(QPainter &p)
{
    // Body with the cut corner.
    QPolygonF body;
    body << QPointF(4, 4) << QPointF(25, 4) << QPointF(28, 7) << QPointF(28, 28) << QPointF(4, 28);
    p.setPen(QPen(QColor(0x10, 0x20, 0x50), 1.2));
    p.setBrush(QColor(0x2c, 0x4e, 0x9a));
    p.drawPolygon(body);
    // Metal shutter with its window.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xc8, 0xcc, 0xd4));
    p.drawRect(QRectF(9, 4.6, 13, 8));
    p.setBrush(QColor(0x2c, 0x4e, 0x9a));
    p.drawRect(QRectF(17, 6, 3, 5));
    // Label.
    p.setBrush(Qt::white);
    p.drawRect(QRectF(8, 17, 16, 10));
    p.setPen(QPen(QColor(0x9a, 0xa4, 0xb8), 1.0));
    p.drawLine(QPointF(10, 20.5), QPointF(22, 20.5));
    p.drawLine(QPointF(10, 23.5), QPointF(22, 23.5));
}

// The four states of the play/pause indicator: disabled, normal, hover, pressed.
const QColor stateColors[4] = {QColor(0x9a, 0x9a, 0x9a), QColor(0x1e, 0x6f, 0xd9),
                               QColor(0x10, 0x45, 0x94), QColor(0x7c, 0xb8, 0xf6)};

void drawPlay(QPainter &p, const QColor &color)
{
    QPolygonF triangle;
    triangle << QPointF(9, 5) << QPointF(27, 16) << QPointF(9, 27);
    p.setPen(QPen(color.darker(130), 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(color);
    p.drawPolygon(triangle);
}

void drawPause(QPainter &p, const QColor &color)
{
    p.setPen(QPen(color.darker(130), 1.5));
    p.setBrush(color);
    p.drawRoundedRect(QRectF(8, 5, 6, 22), 1.5, 1.5);
    p.drawRoundedRect(QRectF(18, 5, 6, 22), 1.5, 1.5);
}

// The program's icon, the picture of packaging/org.ndfalka.zvbtool.svg on its 128 grid: a
// gateway box between a network side (dots) and a serial line (two wires), with a trace of
// traffic across it.
constexpr int IconGrid = 128;

void drawAppIcon(QPainter &p)
{
    const QColor dark(0x1d, 0x4f, 0x5c), light(0xe9, 0xf1, 0xf2);
    p.setPen(Qt::NoPen);
    p.setBrush(dark);
    p.drawRoundedRect(QRectF(6, 6, 116, 116), 20, 20);
    p.setBrush(light);
    p.drawRoundedRect(QRectF(38, 30, 52, 68), 8, 8);
    p.setBrush(dark);
    p.drawRoundedRect(QRectF(46, 40, 36, 6), 3, 3);
    p.setBrush(QColor(0x2f, 0xb3, 0x6b));
    p.drawEllipse(QPointF(50, 86), 4, 4);
    p.setBrush(QColor(0xf2, 0xb1, 0x34));
    p.drawEllipse(QPointF(64, 86), 4, 4);
    p.setBrush(light);
    for (int y : {44, 64, 84})
        p.drawEllipse(QPointF(18, y), 5, 5);

    p.setPen(QPen(light, 3));
    p.setBrush(Qt::NoBrush);
    for (int y : {44, 64, 84})
        p.drawLine(QPointF(23, y), QPointF(38, y));
    for (int y : {58, 70})
        p.drawLine(QPointF(90, y), QPointF(118, y));

    QPolygonF trace;
    trace << QPointF(44, 66) << QPointF(52, 66) << QPointF(56, 56) << QPointF(62, 76)
          << QPointF(68, 52) << QPointF(72, 66) << QPointF(84, 66);
    p.setPen(QPen(QColor(0xd9, 0x47, 0x3b), 3.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(trace);
}

// name.png at 32 x 32 and name@2x.png at 64 x 64.
bool paintBothSizes(const QDir &dir, const QString &name,
                    const std::function<void(QPainter &)> &draw)
{
    const bool normal = paintImage(dir.filePath(name + ".png"), draw, Size);
    return paintImage(dir.filePath(name + "@2x.png"), draw, 2 * Size) && normal;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const QDir dir(QString::fromLocal8Bit(argv[1]));
    if (!dir.exists() && !QDir().mkpath(dir.path())) {
        std::fprintf(stderr, "cannot create %s\n", argv[1]);
        return 1;
    }

    bool ok = paintBothSizes(dir, "open", drawOpenFolder);
    ok = paintBothSizes(dir, "save", drawFloppy) && ok;
    for (int state = 0; state < 4; ++state) {
        const QColor color = stateColors[state];
        ok = paintBothSizes(dir, QString("play%1").arg(state),
                            [color](QPainter &p) { drawPlay(p, color); })
             && ok;
        ok = paintBothSizes(dir, QString("pause%1").arg(state),
                            [color](QPainter &p) { drawPause(p, color); })
             && ok;
    }

    ok = paintBothSizes(dir, "zvbtool",
                        [](QPainter &p) {
                            p.scale(qreal(Size) / IconGrid, qreal(Size) / IconGrid);
                            drawAppIcon(p);
                        })
         && ok;
    ok = paintImage(dir.filePath("zvbtool-128.png"), drawAppIcon, 128, IconGrid) && ok;
    return ok ? 0 : 1;
}
