// The register page of the authhash management, with its script, and the
// update form rows that a finished check request sends back to that script.
//
// The script talks to this server only through mode=createauthhash,
// mode=updateauthhash and mode=processing; the selection lists come from
// the directory server itself, and only the text and value of each option
// it sends are taken over, never its markup. Every station text that lands
// in the page (from the source or the directory) is escaped here.

#include "admin/adminAuthhash.h"

#include <string>

#include "admin/adminPages.h"
#include "listeners/publicPages.h"
#include "runtime/safeText.h"
#include "runtime/stringUtil.h"
#include "runtime/xmlEscape.h"
#include "runtime/xmlNode.h"

namespace adminAuthhash {

namespace {

typedef uniString::utf8 text;

// Station values are escaped at the moment they are placed, by textRow, hiddenField and the
// textarea in formRows, so their callers hand over raw text. Escaping a value earlier as well
// would show the operator the entities: "&" would arrive here as "&amp;" and be escaped a second
// time.
text esc(const text &value) { return stringUtil::escapeXMLText(value); }

// A text for a single-quoted script string: every byte but letters, digits,
// "." and "-" as a \x escape.
text scriptText(const text &value)
{
    static const char digits[] = "0123456789abcdef";
    text out;
    // The loop variable must be unsigned: a byte of 0x80 or more in a signed char would be
    // negative, and the shift below would index before the start of digits.
    for (unsigned char c : value) {
        // What passes unchanged can neither end the quoted string nor start an escape or a tag. A
        // quote becomes \x27 and "<" becomes \x3c, so a value cannot close the surrounding script
        // element. Temporary ids made of digits come through as they are.
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-') {
            out += c;
        } else {
            out += "\\x";
            // High half first, then low half, each an index from 0 to 15. For "/" (0x2F) the
            // halves are 2 and 15, which gives \x2f.
            out += static_cast<unsigned char>(digits[c >> 4]);
            out += static_cast<unsigned char>(digits[c & 15]);
        }
    }
    return out;
}

// What the station form shows, raw (escaped as it is placed).
struct stationFields {
    text m_name;
    text m_description;
    // One genre, which may be a primary or a secondary one. The script asks the directory for its
    // parent: with a parent, the parent is selected in the first list and this genre in the
    // second; without one, this genre is selected in the first list.
    text m_genre;
    text m_keywords;
    text m_website;
    text m_countryIso;
    // Matters only while the country is "US"; for other countries validate() posts it empty.
    text m_stateIso;
    text m_langId;
    bool m_private = false;
};

// Only value is escaped. label, name and extra go into the markup as they are, so they must be
// fixed texts from this code, and extra must begin with a space to stay apart from the size
// attribute.
text textRow(const char *label, const char *name, const text &value, const char *extra = "")
{
    // Several rows share the id "hide" on purpose: processing() finds them with
    // querySelectorAll('[id=hide]') and hides them together, where getElementById would return
    // just one. The input's own id equals its name because validate() looks up each posted field
    // by that name.
    return text("<tr id=\"hide\"><td>") + label + "</td><td><input type=\"text\" name=\"" + name + "\" id=\"" +
           name + "\" size=\"50\"" + extra + " value=\"" + esc(value) + "\"></td></tr>";
}

// Carries a value in both directions: fillLists() reads it to preselect an entry once the matching
// list has loaded, and validate() overwrites it with the operator's choice just before posting.
text hiddenField(const char *name, const text &value)
{
    return text("<input type=\"hidden\" name=\"") + name + "\" id=\"" + name + "\" value=\"" + esc(value) + "\">";
}

// The list has no name because its value is not posted directly; validate() copies it into the
// hidden field beside it. The "Loading..." entry has an empty value, so a submit before the genre,
// country or language list has arrived is stopped by validate() as a missing choice.
text selectList(const char *id, const char *onChange = nullptr)
{
    text list = text("<select id=\"") + id + "\"";
    // onChange lands unescaped in a double-quoted attribute, so script passed here may use single
    // quotes only, as in loadSecondary(this.value,'').
    if (onChange) list += text(" onchange=\"") + onChange + "\"";
    return list + "><option value=\"\">Loading...</option></select>";
}

// This text sits in a single-quoted script string inside a double-quoted onclick attribute, so it
// must contain neither kind of quote and no backslash.
const char kPrivateHelp[] = "Tick this box to keep this primary server out of the public directory listing. "
                            "The other servers of the station stay listed.";

// The station rows and the status cell with the form's buttons.
text formRows(const stationFields &f, const char *submitLabel)
{
    text rows = textRow("Station Name", "stationname", f.m_name, " maxlength=\"100\"");
    // A textarea has no value attribute, so the text goes between the tags and textRow cannot be
    // used for it.
    rows += "<tr id=\"hide\"><td valign=\"top\">Description</td><td><textarea name=\"description\" "
            "id=\"description\" rows=\"4\" cols=\"50\">" +
            esc(f.m_description) + "</textarea></td></tr>";
    // Both lists feed the one hidden genre field: validate() takes the secondary genre if one is
    // chosen, else the primary. Changing the primary list reloads the secondary one with nothing
    // selected, so a choice under the former parent does not survive.
    rows += "<tr id=\"hide\"><td>Genre</td><td>" + hiddenField("genre", f.m_genre) +
            selectList("primarygenre", "loadSecondary(this.value,'')") + " " + selectList("secondarygenre") +
            "</td></tr>";
    rows += textRow("Keywords", "keywords", f.m_keywords);
    rows += textRow("Website", "website", f.m_website);
    rows += "<tr id=\"hide\"><td>Country</td><td>" + hiddenField("countryiso", f.m_countryIso) +
            selectList("country", "countryChanged()") + "</td></tr>";
    // The box starts hidden because the country is unknown until its list has loaded;
    // countryChanged() then shows it for "US" and hides it otherwise. The field and list exist in
    // either case, as validate() and fillLists() look them up.
    rows += "<tr id=\"hide\"><td></td><td><span id=\"statebox\" style=\"display:none\">" +
            hiddenField("stateiso", f.m_stateIso) + selectList("state") + "</span></td></tr>";
    rows += "<tr id=\"hide\"><td>Language</td><td>" + hiddenField("langid", f.m_langId) + selectList("language") +
            "</td></tr>";
    // validate() adds private=1 to the post only when the box is ticked; an unticked box sends no
    // such field at all.
    rows += text("<tr id=\"hide\"><td>Make Primary<br>Server Private</td><td><input type=\"checkbox\" "
                 "name=\"private\" id=\"private\" value=\"1\"") +
            (f.m_private ? " checked" : "") + "> <input type=\"button\" value=\"?\" onclick=\"alert('" + kPrivateHelp +
            "')\"></td></tr>";
    // This row lacks the id "hide", so it stays visible while processing() hides the rest. The
    // progress text then replaces the cell's content, which takes the submit button away while a
    // request is running.
    rows += text("<tr><td colspan=\"2\" id=\"status\" align=\"center\"><input type=\"submit\" value=\"") +
            submitLabel +
            "\"> <input type=\"button\" value=\"Cancel\" onclick=\"location.href='admin.cgi?sid=0'\"></td></tr>";
    return rows;
}

text note(int kind)
{
    // "forums/" is appended directly, so the link depends on kProductSite ending in a slash.
    const text forum = text("<a href=\"") + publicPages::kProductSite +
                       "forums/\" target=\"_blank\">directory support forum</a>";
    if (kind == kCreate)
        return "Creating an authhash locks it to the address of the machine used for the registration. Other "
               "machines of the same station may still use it.<br><br>Please report any problem with creating an "
               "authhash to the " +
               forum + ".";
    return "An authhash is locked to the address of the machine used for its registration. Other machines of the "
           "same station may still use it.<br><br>Please report any problem with updating or removing an authhash "
           "to the " +
           forum + ".";
}

// The page's behaviour; the variables sid, kind, tempid, tempid2 and yp are
// set before it.
const char kScript[] = R"JS(
var busy=null,listsFailed=false;
var backLink='<br><br><a href="admin.cgi?sid=0">Click here to return to the Administrator Summary.</a>';
function el(id){return document.getElementById(id);}
function esc(t){return String(t).replace(/&/g,'&amp;').replace(/</g,'&lt;').replace(/>/g,'&gt;').replace(/"/g,'&quot;').replace(/'/g,'&#39;');}
function stopBusy(){if(busy){clearInterval(busy);busy=null;}}
function finish(html){stopBusy();el('status').innerHTML=html+backLink;}
function processing(){
 var rows=document.querySelectorAll('[id=hide]');for(var i=0;i<rows.length;i++)rows[i].style.display='none';
 var dots=0;stopBusy();
 var show=function(){dots=dots%4+1;el('status').innerHTML='Processing'+'....'.substr(0,dots)+'<br>This may take a while.';};
 show();busy=setInterval(show,250);
}
function listFailed(){
 if(listsFailed)return;listsFailed=true;
 finish('Problem was experienced retrieving the details for the dropdown options.<br>Please allow this page to load remote content from '+esc(yp)+' and load it again.');
}
function fetchList(path,done){
 var x=new XMLHttpRequest();
 x.onreadystatechange=function(){if(x.readyState!=4)return;if(x.status==200)done(x.responseText);else listFailed();};
 try{x.open('GET',yp+path,true);x.send(null);}catch(e){listFailed();}
}
function plainText(html){return new DOMParser().parseFromString(html,'text/html').body.textContent.replace(/^\s+|\s+$/g,'');}
function fillList(id,html,selected){
 var s=el(id);if(!s)return;
 var o=new DOMParser().parseFromString('<select>'+html+'</select>','text/html').getElementsByTagName('option');
 s.options.length=0;
 if(!o.length||o[0].value!='')s.add(new Option('',''));
 for(var i=0;i<o.length;i++)s.add(new Option(o[i].text,o[i].value));
 if(selected)s.value=selected;
}
function loadSecondary(primary,selected){
 if(!primary){fillList('secondarygenre','','');return;}
 fetchList('authutil_secondarygenre?primarygenre='+encodeURIComponent(primary),function(h){fillList('secondarygenre',h,selected);});
}
function countryChanged(){el('statebox').style.display=el('country').value=='US'?'':'none';}
function fillLists(){
 var genre=el('genre').value;
 fetchList('authutil_primarygenre',function(h){
  var pick=function(parent){
   var primary=parent?parent:genre,secondary=parent?genre:'';
   fillList('primarygenre',h,primary);loadSecondary(el('primarygenre').value,secondary);
  };
  if(genre)fetchList('authutil_parentgenre?genre='+encodeURIComponent(genre),function(p){pick(plainText(p));});else pick('');
 });
 fetchList('authutil_country',function(h){fillList('country',h,el('countryiso').value);countryChanged();});
 fetchList('authutil_states',function(h){fillList('state',h,el('stateiso').value);});
 fetchList('authutil_languages',function(h){fillList('language',h,el('langid').value);});
}
function validate(){
 if(!el('stationname').value){alert('Enter Station Name.');return false;}
 var g=el('secondarygenre').value||el('primarygenre').value;
 if(!g){alert('Select a genre.');return false;}
 var c=el('country').value;
 if(!c){alert('Select a country.');return false;}
 var l=el('language').value;
 if(!l){alert('Select a language.');return false;}
 el('genre').value=g;el('countryiso').value=c;el('stateiso').value=c=='US'?el('state').value:'';el('langid').value=l;
 var names=['stationname','description','genre','keywords','website','countryiso','stateiso','langid'],data=[];
 for(var i=0;i<names.length;i++)data.push(names[i]+'='+encodeURIComponent(el(names[i]).value));
 if(el('private').checked)data.push('private=1');
 data=data.join('&');
 if(!data){finish('Critical error in processing request.<br>Unable to parse details for '+(kind==0?'create':'update')+'.');return false;}
 var x=new XMLHttpRequest();
 x.open('POST','admin.cgi?sid='+sid+'&mode='+(kind==0?'createauthhash':'updateauthhash')+'&tempid='+tempid,true);
 x.setRequestHeader('Content-Type','application/x-www-form-urlencoded; charset=UTF-8');
 x.send(data);
 processing();setTimeout(poll,500);
 return false;
}
function poll(){
 var x=new XMLHttpRequest();
 x.onreadystatechange=function(){if(x.readyState==4)answer(x.status,x.responseText);};
 x.open('GET','admin.cgi?sid='+sid+'&mode=processing&tempid='+tempid,true);x.send(null);
}
function answer(code,body){
 if(code==666){setTimeout(poll,kind==2?500:250);return;}
 if(code==668){stopBusy();tempid=tempid2;el('details').innerHTML=body;fillLists();return;}
 if(code==200){
  if(kind==0)finish('Authhash was created and saved to the configuration file. You may need to wait up to 10 minutes for the authhash to be seen on all YP servers.');
  else if(kind==1)finish('Authhash was updated. You may need to wait up to 10 minutes for the changes to be seen on all YP servers.');
  else finish('Authhash was removed.');
  return;
 }
 if(code==0){finish('Error Code: 0<br>Check the VEXA is running and there is a working network connection.');return;}
 finish('Error Code: '+code+'.<br>&quot;'+(code==667?body:esc(body))+'&quot;');
}
if(kind==0)fillLists();else{processing();setTimeout(poll,250);}
)JS";

} // namespace

// A create page carries its form at once and posts it under tempId. For update and remove,
// mode_register has already queued a request under tempId, so the page starts with just a status
// cell and polls. When an update's check is answered with 668, the script puts the rows from
// updateFormRows into the table and switches to secondTempId, so the form post and its polls use
// an id separate from the finished check.
uniString::utf8 registerPage(size_t sid, int kind, const streamDetails &details, const uniString::utf8 &tempId,
                             const uniString::utf8 &secondTempId, const uniString::utf8 &ypAddr, int ypPort)
{
    // Even without a form this cell must exist, since processing() and finish() write into the
    // element "status". On a create page formRows brings its own, so this row is replaced rather
    // than kept, and the id stays unique.
    text rows = "<tr><td colspan=\"2\" id=\"status\" align=\"center\"></td></tr>";
    if (kind == kCreate) {
        stationFields f;
        // What the connected source announced is only a starting value; the operator can change it
        // before posting. Fields not set here stay empty, so the country, for example, has to be
        // chosen before validate() lets the form through.
        f.m_name = safeText::withoutControlBytes(details.m_name);
        f.m_genre = safeText::withoutControlBytes(details.m_genre);
        f.m_website = details.m_url;
        f.m_langId = "EN";
        rows = formRows(f, "Create Authhash");
    }
    text page = adminPages::pageHead("Corvane Authhash Management", "&nbsp;Corvane Authhash Management") +
                "<table width=\"100%\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\"><tr><td class=\"thr\" "
                "align=\"right\"><a href=\"index.html\">Logout&nbsp;</a></td></tr></table><br>";
    // validate() returns false on each of its paths, which keeps the browser from submitting the
    // form itself by GET and leaving the page; the data goes out through XMLHttpRequest instead.
    // The inner table's id "details" marks the content that a 668 reply replaces.
    page += "<form id=\"processing\" method=\"GET\" onsubmit=\"return validate();\"><table align=\"center\" "
            "border=\"0\" cellpadding=\"5\" cellspacing=\"0\"><tr><td valign=\"top\" width=\"300\">" +
            note(kind) +
            "</td><td valign=\"top\"><table id=\"details\" border=\"0\" cellpadding=\"2\" cellspacing=\"0\">" + rows +
            "</table></td></tr></table></form>";
    // The order matters twice: the variables must be set before kScript, whose last line runs
    // immediately and reads kind, and the whole script must follow the form, whose elements it
    // looks up at once. yp ends in a slash because fetchList() appends names such as
    // authutil_country directly.
    page += "<script type=\"text/javascript\">var sid=" + stringUtil::tos(sid) + ",kind=" + stringUtil::tos(kind) +
            ",tempid='" + scriptText(tempId) + "',tempid2='" + scriptText(secondTempId) + "',yp='http://" +
            scriptText(ypAddr) + ":" + stringUtil::tos(ypPort) + "/';" + kScript + "</script>" + adminPages::pageEnd();
    // The length is taken after the last append to page; anything added to the body later would
    // have to come before this line.
    return "HTTP/1.1 200 OK\r\nContent-Type:text/html\r\nContent-Length:" + stringUtil::tos(page.size()) +
           "\r\n\r\n" + page;
}

// Returns bare table rows without a table around them, because the script assigns them to the
// content of the existing "details" table and then calls fillLists(), which reads the hidden
// fields placed here.
uniString::utf8 updateFormRows(const xmlNode *answer)
{
    // An element the directory left out gives an empty text, so an incomplete answer still
    // produces a full form with that field blank. The name completes the path: "genre" reads
    // /response/data/genre.
    const auto value = [answer](const char *name) {
        return xmlGetString(answer, std::string("/response/data/") + name, text());
    };
    stationFields f;
    f.m_name = value("stationname");
    f.m_description = value("description");
    f.m_genre = value("genre");
    f.m_keywords = value("keywords");
    f.m_website = value("website");
    f.m_countryIso = value("countryiso");
    f.m_stateIso = value("stateiso");
    f.m_langId = value("langid");
    // Only the exact text "1", the same value the form posts, ticks the box; a missing element,
    // "0" or "true" leaves it clear.
    f.m_private = value("private") == "1";
    return formRows(f, "Update Authhash");
}

} // namespace adminAuthhash
