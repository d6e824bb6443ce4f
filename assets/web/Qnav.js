addEventListener('DOMContentLoaded', function () {
 var nav = document.createElement('nav'), at = location.pathname.charAt(1) || '0';
 '0Status 2Network 5Serial 8Ports CSecurity FStatistics HE-mail JUpload MSystem'.split(' ')
 .forEach(function (p) {
  var a = nav.appendChild(document.createElement('a'));
  a.href = '/' + p[0];
  a.textContent = p.slice(1);
  if (p[0] == at) a.className = 'on';
 });
 document.querySelector('header').after(nav);
});
