#include "platform/code_signing/code_requirement.h"

#include "platform/code_signing/code_signing.h"

namespace qv::platform {

namespace {

struct Token {
    enum class Kind { word, string, symbol };
    Kind kind;
    QString text;
};

bool isWordCharacter(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'.' || u == u'_'
        || u == u'-';
}

[[noreturn]] void refuse(const QString &why) { throw CodeRequirementError(("Code requirement is invalid: " + why).toStdString()); }

QList<Token> tokenize(QStringView text)
{
    QList<Token> tokens;
    qsizetype i = 0;
    while (i < text.size()) {
        const QChar c = text[i];
        if (c == u' ' || c == u'\t' || c == u'\n' || c == u'\r') {
            ++i;
        } else if (c == u'[' || c == u']' || c == u'=') {
            tokens.append({Token::Kind::symbol, QString(c)});
            ++i;
        } else if (c == u'"') {
            QString value;
            ++i;
            for (;;) {
                if (i >= text.size()) {
                    refuse(QStringLiteral("unterminated string"));
                }
                const QChar d = text[i++];
                if (d == u'"') {
                    break;
                }
                if (d == u'\\') {
                    if (i >= text.size() || (text[i] != u'"' && text[i] != u'\\')) {
                        refuse(QStringLiteral("unknown escape"));
                    }
                    value.append(text[i++]);
                } else {
                    value.append(d);
                }
            }
            tokens.append({Token::Kind::string, value});
        } else if (isWordCharacter(c)) {
            const qsizetype start = i;
            while (i < text.size() && isWordCharacter(text[i])) {
                ++i;
            }
            tokens.append({Token::Kind::word, text.sliced(start, i - start).toString()});
        } else {
            refuse(QStringLiteral("unexpected character"));
        }
    }
    return tokens;
}

class Parser {
public:
    explicit Parser(QList<Token> tokens) : _tokens(std::move(tokens)) {}

    QList<CodeRequirement::Clause> clauses()
    {
        QList<CodeRequirement::Clause> clauses{clause()};
        while (_next < _tokens.size()) {
            expectWord(u"and");
            clauses.append(clause());
        }
        return clauses;
    }

private:
    const Token &take()
    {
        if (_next >= _tokens.size()) {
            refuse(QStringLiteral("unexpected end"));
        }
        return _tokens[_next++];
    }

    void expect(Token::Kind kind, QStringView text)
    {
        const Token &token = take();
        if (token.kind != kind || token.text != text) {
            refuse(QStringLiteral("expected ") + text.toString());
        }
    }
    void expectWord(QStringView text) { expect(Token::Kind::word, text); }
    void expectSymbol(QStringView text) { expect(Token::Kind::symbol, text); }

    QString string()
    {
        const Token &token = take();
        if (token.kind != Token::Kind::string) {
            refuse(QStringLiteral("expected a quoted string"));
        }
        return token.text;
    }

    CodeRequirement::Clause clause()
    {
        using Kind = CodeRequirement::Clause::Kind;
        const Token &token = take();
        if (token.kind == Token::Kind::word && token.text == u"identifier") {
            return {Kind::identifier, string()};
        }
        if (token.kind == Token::Kind::word && token.text == u"anchor") {
            expectWord(u"trusted");
            return {Kind::anchorTrusted, {}};
        }
        if (token.kind == Token::Kind::word && token.text == u"certificate") {
            expectWord(u"leaf");
            expectSymbol(u"[");
            expectWord(u"subject.OU");
            expectSymbol(u"]");
            expectSymbol(u"=");
            return {Kind::teamIdentifier, string()};
        }
        if (token.kind == Token::Kind::word && token.text == u"cdhash") {
            return {Kind::cdhash, string()};
        }
        refuse(QStringLiteral("unknown clause"));
    }

    QList<Token> _tokens;
    qsizetype _next = 0;
};

QString quoted(const QString &value)
{
    QString text = QStringLiteral("\"");
    for (const QChar c : value) {
        if (c == u'"' || c == u'\\') {
            text.append(u'\\');
        }
        text.append(c);
    }
    return text + u'"';
}

} // namespace

CodeRequirement CodeRequirement::compile(QStringView text)
{
    CodeRequirement requirement;
    requirement._clauses = Parser(tokenize(text)).clauses();
    return requirement;
}

std::optional<CodeRequirement> CodeRequirement::tryCompile(QStringView text)
{
    try {
        return compile(text);
    } catch (const CodeRequirementError &) {
        return std::nullopt;
    }
}

CodeRequirement CodeRequirement::designatedFor(const CodeSigningInformation &information)
{
    CodeRequirement requirement;
    if (information.adhoc) {
        requirement._clauses = {{Clause::Kind::cdhash, information.executableSHA256}};
    } else {
        requirement._clauses = {{Clause::Kind::identifier, information.identifier},
                                {Clause::Kind::anchorTrusted, {}},
                                {Clause::Kind::teamIdentifier, information.teamIdentifier}};
    }
    return requirement;
}

QString CodeRequirement::text() const
{
    QStringList parts;
    for (const Clause &clause : _clauses) {
        switch (clause.kind) {
        case Clause::Kind::identifier: parts.append(QStringLiteral("identifier ") + quoted(clause.value)); break;
        case Clause::Kind::anchorTrusted: parts.append(QStringLiteral("anchor trusted")); break;
        case Clause::Kind::teamIdentifier:
            parts.append(QStringLiteral("certificate leaf[subject.OU] = ") + quoted(clause.value));
            break;
        case Clause::Kind::cdhash: parts.append(QStringLiteral("cdhash ") + quoted(clause.value)); break;
        }
    }
    return parts.join(QStringLiteral(" and "));
}

bool CodeRequirement::isSatisfiedBy(const CodeSigningInformation &information) const
{
    for (const Clause &clause : _clauses) {
        bool holds = false;
        switch (clause.kind) {
        case Clause::Kind::identifier: holds = information.identifier == clause.value; break;
        case Clause::Kind::anchorTrusted: holds = !information.adhoc; break;
        case Clause::Kind::teamIdentifier:
            holds = !information.adhoc && !information.teamIdentifier.isEmpty()
                    && information.teamIdentifier == clause.value;
            break;
        case Clause::Kind::cdhash: holds = information.executableSHA256 == clause.value; break;
        }
        if (!holds) {
            return false;
        }
    }
    return true;
}

} // namespace qv::platform
