#pragma once

#include "filter.h"

#include <QString>

// What the find bar holds, for the rows and the exchanges alike: nothing, a plain text (a word
// or a run of them, searched exactly as typed, blanks included, as the bar always did), or an
// expression of the filter language.
struct FindQuery {
    QString text;
    Filter filter;
    bool plain = false;

    FindQuery() = default;
    explicit FindQuery(const QString &typed) : text(typed)
    {
        const QByteArray utf8 = typed.toUtf8();
        filter = Filter(std::string_view(utf8.constData(), std::size_t(utf8.size())));
        // A text of blanks only is searched as it stands, as before.
        plain = !typed.isEmpty() && filter.isValid()
                && (filter.isEmpty()
                    || (filter.texts().size() == 1
                        && filter.texts().front() == typed.trimmed().toStdString()));
    }

    bool isEmpty() const { return text.isEmpty(); }
    bool isValid() const { return plain || filter.isValid(); }
};
