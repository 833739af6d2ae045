// Draws the 32 x 32 PNG images of resources/images. Run it again after changing a picture:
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

bool paintImage(const QString &path, const std::function<void(QPainter &)> &draw)
{
    QImage image(Size, Size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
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
    body << QPointF(4, 4) << QPointF(25, 4) << QPointF(28, 7) << QPointF(28, 28)
         << QPointF(4, 28);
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

    bool ok = paintImage(dir.filePath("open.png"), drawOpenFolder);
    ok = paintImage(dir.filePath("save.png"), drawFloppy) && ok;
    for (int state = 0; state < 4; ++state) {
        const QColor color = stateColors[state];
        ok = paintImage(dir.filePath(QString("play%1.png").arg(state)),
                        [color](QPainter &p) { drawPlay(p, color); })
            && ok;
        ok = paintImage(dir.filePath(QString("pause%1.png").arg(state)),
                        [color](QPainter &p) { drawPause(p, color); })
            && ok;
    }
    return ok ? 0 : 1;
}
