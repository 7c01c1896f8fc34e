// Section-and-key configuration reader.
#include <kit/sconf.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Turns a text file of bracketed headers and key=value pairs into a linked list of sections, each
// with its own linked list of fields. Reader takes the file one fgets chunk at a time: the first
// deciding character sends the text to header or pair, and close_section files the finished
// section in the list. A failed allocation sets a flag that stops the reading, and the whole list
// is then discarded. Nodes and strings come from the C heap, and the caller hands the list back
// through sconf_free_cs.
constexpr int kLineMax = 200; // one read: at most 199 characters and the terminator

bool line_end(char c)
{
    return c == '\0' || c == '\n';
}

// Trimmed text of [begin, end): leading spaces and tabs skipped, then a quoted text up to the
// closing quote (empty when there is none), or a bare text up to a space, '#' or line end.
std::string_view trim(const char *begin, const char *end)
{
    while (begin < end && (*begin == ' ' || *begin == '\t'))
        begin++;
    if (begin < end && *begin == '"') {
        const char *start = begin + 1;
        const char *close = start;
        while (close < end && !line_end(*close) && *close != '"')
            close++;
        if (close >= end || *close != '"')
            return {};
        return {start, static_cast<size_t>(close - start)};
    }
    // A bare text ends at its first space, so "rate = 48000 # Hz" gives the key rate and the value
    // 48000.
    const char *stop = begin;
    while (stop < end && !line_end(*stop) && *stop != ' ' && *stop != '#')
        stop++;
    return {begin, static_cast<size_t>(stop - begin)};
}

char *dup(std::string_view s)
{
    char *p = static_cast<char *>(malloc(s.size() + 1));
    if (p) {
        if (!s.empty())
            memcpy(p, s.data(), s.size());
        p[s.size()] = '\0';
    }
    return p;
}

void free_fields(SConfField *f)
{
    while (f) {
        SConfField *next = f->next;
        free(f->key);
        free(f->value);
        free(f);
        f = next;
    }
}

void free_section(SConfSection *s)
{
    free_fields(s->fields);
    free(s->name);
    free(s);
}

struct Reader {
    SConfSection *head = nullptr;
    SConfSection *tail = nullptr;
    SConfSection *cur = nullptr; // section being read; NULL: pairs are ignored
    SConfField *cur_tail = nullptr;
    bool failed = false;

    // Ends the current section: kept when it has a name and a pair, else dropped.
    void close_section()
    {
        if (!cur)
            return;
        // Sections are appended at the tail, so the list keeps file order, and two sections of the
        // same name stay separate entries.
        if (cur->name[0] != '\0' && cur->fields) {
            if (tail)
                tail->next = cur;
            else
                head = cur;
            tail = cur;
        } else {
            free_section(cur);
        }
        cur = nullptr;
        cur_tail = nullptr;
    }

    void header(const char *open, const char *eol)
    {
        // The old section ends even when this header has no closing bracket; otherwise the pairs
        // that follow would land in it.
        close_section();
        const char *close = static_cast<const char *>(memchr(open + 1, ']', static_cast<size_t>(eol - open - 1)));
        if (!close)
            return; // names nothing: pairs are ignored until the next complete header
        cur = static_cast<SConfSection *>(calloc(1, sizeof(SConfSection)));
        if (!cur || !(cur->name = dup(trim(open + 1, close)))) {
            free(cur);
            cur = nullptr;
            failed = true;
        }
    }

    void pair(const char *line, const char *eq, const char *eol)
    {
        if (!cur)
            return;
        std::string_view key = trim(line, eq);
        std::string_view value = trim(eq + 1, eol);
        if (key.empty() || value.empty())
            return;
        auto *f = static_cast<SConfField *>(calloc(1, sizeof(SConfField)));
        // calloc zeroed the field, so free_fields can take it half filled, and its null next
        // pointer ends that walk after this one node.
        if (!f || !(f->key = dup(key)) || !(f->value = dup(value))) {
            free_fields(f);
            failed = true;
            return;
        }
        if (cur_tail)
            cur_tail->next = f;
        else
            cur->fields = f;
        cur_tail = f;
    }

    // The first of line end, '#', '=' or '[' decides what the line is.
    void line(const char *text)
    {
        const char *eol = text + strlen(text);
        for (const char *p = text; p < eol; p++) {
            switch (*p) {
            case '\n':
            case '#':
                return;
            // An equals sign that comes first wins over a later bracket: "name=[x]" is a pair with
            // the value [x], not a header.
            case '=':
                pair(text, p, eol);
                return;
            case '[':
                header(p, eol);
                return;
            default:
                break;
            }
        }
    }
};

} // namespace

extern "C" SConfSection *sconf_get_css_from_file(const char *path)
{
    if (!path)
        return nullptr;
    FILE *f = fopen(path, "r");
    if (!f)
        return nullptr;
    Reader r;
    char buf[kLineMax];
    while (!r.failed && fgets(buf, sizeof buf, f))
        r.line(buf);
    fclose(f);
    // No header follows the last section, so it is filed here. After a failure this also puts a
    // still open section within reach of sconf_free_cs, or frees it.
    r.close_section();
    if (r.failed) {
        fprintf(stderr, "sconf: out of memory reading %s\n", path);
        sconf_free_cs(r.head);
        return nullptr;
    }
    return r.head;
}

extern "C" char *sconf_cs_get_name(SConfSection *cs, int copy)
{
    if (!cs)
        return nullptr;
    // Without copy the pointer belongs to the section and dies with it; a copy is the caller's to
    // free.
    return copy ? dup(cs->name) : cs->name;
}

extern "C" char *sconf_cs_get_field(SConfSection *cs, const char *key, int copy)
{
    if (!cs || !key)
        return nullptr;
    // With duplicate keys the first one in the file wins.
    for (SConfField *f = cs->fields; f; f = f->next)
        if (strcmp(f->key, key) == 0)
            return copy ? dup(f->value) : f->value;
    return nullptr;
}

extern "C" void sconf_free_cs(SConfSection *list)
{
    while (list) {
        SConfSection *next = list->next;
        free_section(list);
        list = next;
    }
}
