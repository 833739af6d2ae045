#pragma once

#include <QLocale>

class QTranslator;

// Qt's own texts (the file dialogs' buttons and labels, the standard buttons of message
// boxes, its error messages) in the language of `locale`, from the translations Qt installs
// with the system; the program's own texts stay as written. Returns the translator, which the
// application owns, or null where Qt has no translation for the language.
QTranslator *installQtTranslations(const QLocale &locale = QLocale::system());
